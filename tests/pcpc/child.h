// Child processes of the end-to-end tests (pcpc, pcpsim) with their
// standard output read line by line. Waits have deadlines; nothing sleeps
// to synchronise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace pcpctest {

constexpr int kWaitMs = 5000;

class Child {
 public:
  using LinePred = std::function<bool(const std::string &)>;

  Child(const std::string &path, const std::vector<std::string> &args);
  ~Child();  // kills what still runs
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The next line after the last one found for which pred holds (with
  // from_start, any line so far); nullopt at the deadline or at the end of
  // the output.
  std::optional<std::string> wait_line(const LinePred &pred, int timeout_ms = kWaitMs, bool from_start = false);
  std::optional<std::string> wait_line(const std::string &needle, int timeout_ms = kWaitMs);
  // The same for lines that are JSON objects.
  std::optional<Json> wait_json(const std::function<bool(const Json &)> &pred, int timeout_ms = kWaitMs,
                                bool from_start = false);

  // Writes to the child's standard input (a pipe).
  void write_stdin(const std::string &text);
  void signal(int signo);
  // Waits for the end: the exit code, 128 + signal when killed, -1 at the
  // deadline.
  int wait_exit(int timeout_ms = kWaitMs);
  bool running();

  const std::vector<std::string> &lines() const { return lines_; }
  std::string output() const;  // standard output so far
  std::string errors() const { return err_; }

 private:
  // Reads what arrives within timeout_ms; false once both pipes are closed.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int out_ = -1, errfd_ = -1, in_ = -1;
  int status_ = -1;
  std::vector<std::string> lines_;
  std::string partial_, err_;
  size_t next_ = 0;
};

// pcpsim on one address with --json; started and listening.
class Pcpsim {
 public:
  Pcpsim(const std::string &addr, const std::vector<std::string> &extra);
  Child &proc() { return child_; }
  // The next event (from_start: any so far) of that name for which pred holds.
  std::optional<Json> wait_event(
      const std::string &event, const std::function<bool(const Json &)> &pred = [](const Json &) { return true; },
      int timeout_ms = kWaitMs, bool from_start = false);
  // The first MAP or PEER request for that internal port.
  std::optional<Json> request_for(uint16_t port, const std::string &opcode = "MAP");
  // The options of a request or answer by name ("DESCRIPTION" ...).
  static std::vector<const Json *> options(const Json &message, const std::string &name);

 private:
  Child child_;
};

const char *pcpc_path();
const char *pcpsim_path();

}  // namespace pcpctest
