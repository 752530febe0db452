// The process around a simulator's engine: signals (SIGUSR1 restarts,
// SIGUSR2 announces, SIGINT and SIGTERM stop), a control socket and
// standard input carrying one command per line, the pid file, and a poll
// loop that wakes at least every whole second. The tool brings its own
// sockets and says what each of these does to its engine.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace simtool {

// The reply to one control line: lines ending in a line "ok ..." or
// "error: ...", without a trailing newline; quit stops the loop.
struct ControlAnswer {
  std::string text;
  bool quit = false;
};

// "control: LINE" (cut to 80 bytes, control bytes as '?'), with
// " (refused)" when the command was refused: the note a tool prints for
// a command it ran.
std::string control_note(const std::string &line, bool ok);

// What the loop asks of a tool.
class Service {
 public:
  // The tool's own sockets; false after saying why on standard error.
  virtual bool open_sockets() = 0;
  virtual void close_sockets() = 0;
  // Once everything is open, before the loop runs.
  virtual void started() = 0;
  // One line of the tool's output.
  virtual void note(const std::string &text) = 0;
  virtual void restart() = 0;
  virtual void announce() = 0;
  // At every wakeup, before anything ready is served.
  virtual void tick() = 0;
  // The tool's own descriptors to watch, and the same entries with their
  // events once poll returned.
  virtual void watch(std::vector<pollfd> &fds) = 0;
  virtual void serve(const pollfd *fds) = 0;
  // Runs one control line that is not blank.
  virtual ControlAnswer control(const std::string &line) = 0;

 protected:
  ~Service() = default;
};

class ServeLoop {
 public:
  // `tool` starts each message on standard error ("pcpsim: ...").
  ServeLoop(const char *tool, Service &service) : tool_(tool), service_(service) {}

  // The signal handlers; false (said on standard error) when they cannot
  // be set up.
  bool catch_signals();
  // The control socket (path empty: none) and the pid file (empty: none);
  // false, said on standard error, when one cannot be made.
  bool open(const std::string &control_path, const std::string &pid_file, bool read_stdin);
  // Until a signal or a command stops it.
  void run();
  // Closes the control socket and its clients, removes the socket file and
  // the pid file.
  void close();

 private:
  struct Client {
    int fd = -1;
    std::string pending;  // bytes after the last complete line
  };
  void on_signals();
  void on_accept();
  void serve_clients(const pollfd *fds);
  void serve_stdin();
  // Feeds bytes to a line buffer and runs every complete line; false when
  // the buffer holds a line too long to be a command.
  bool feed_lines(std::string &pending, const char *data, size_t n, int reply_fd);
  void run_command(const std::string &line, int reply_fd);

  const char *tool_;
  Service &service_;
  std::string control_path_;
  std::string pid_file_;
  int control_fd_ = -1;
  std::vector<Client> clients_;
  std::string stdin_pending_;
  bool stdin_open_ = false;
  bool stop_ = false;
};

// The whole life of a tool's server: the signals, its sockets, the control
// socket and the pid file, then started(), the loop until it stops, and
// everything closed again. The exit code: 0, or 1 when something could
// not be set up.
int serve(const char *tool, Service &service, const std::string &control_path, const std::string &pid_file,
          bool read_stdin);

// main() of a tool: its command line parsed (a refusal: "TOOL: why" on
// standard error, exit 2), --help (the usage on standard output, exit 0),
// else Server(args).run().
template <class Server, class Parse, class Usage>
int tool_main(int argc, char **argv, const char *tool, Parse parse_args, Usage usage) {
  const std::vector<std::string> argv_list(argv, argv + argc);
  auto parsed = parse_args(argv_list);
  if (!parsed.ok) {
    std::fprintf(stderr, "%s: %s\n", tool, parsed.error.c_str());
    return 2;
  }
  if (parsed.args.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  Server server(std::move(parsed.args));
  return server.run();
}

// A listening Unix stream socket at `path` (a stale socket file there is
// replaced). -1 with `error` on failure.
int open_control_listener(const std::string &path, std::string &error);

}  // namespace simtool
