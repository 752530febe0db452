// The other process of the multi-process tests of the services.
//
//   svc_peer ipc-echo <in> <out>   subscribes to event <in>, prints "ready",
//                                  answers the first <in> with event <out>
//                                  carrying the payload reversed, exits 0
//   svc_peer ipc-send <event> <n>  sends <event> with n pattern bytes
//   svc_peer ipc-post <event> <n>  posts <event> n times (payloads "0".."n-1",
//                                  each under a key of its own) and returns
//                                  from main without closing the channel
//   svc_peer ipc-recv <event>      subscribes to <event>, prints "ready",
//                                  prints "got <length>" at its arrival
//   svc_peer as-nobody <args...>   the same, as user and group 65534
//   svc_peer cmd <target> <line>   asks a command registry, prints the
//                                  reply and then "code <n>"
//
// Exit status 2 means nothing arrived within 10 seconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zvrt/zvrt.h"

namespace {

struct echo_state {
  const char *out;
  bool done;
};

void on_ping(zelipc *ipc, const char *, const void *payload, size_t len, void *data) {
  auto *st = static_cast<echo_state *>(data);
  std::vector<unsigned char> back(static_cast<const unsigned char *>(payload),
                                  static_cast<const unsigned char *>(payload) + len);
  std::vector<unsigned char> rev(back.rbegin(), back.rend());
  zelipc_event_send(ipc, st->out, rev.data(), rev.size());
  st->done = true;
}

int is_done(void *arg) {
  return static_cast<echo_state *>(arg)->done;
}

int flushed(void *) {
  return 0;
}

int ipc_echo(const char *in, const char *out) {
  zelipc *ipc = zelipc_create("svc_peer-echo");
  if (ipc == nullptr) return 1;
  echo_state st{out, false};
  if (zelipc_event_register_notifier(ipc, in, on_ping, &st) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  if (!zvrt_loop_run_until(is_done, &st, 10000)) return 2;
  zvrt_loop_run_until(flushed, nullptr, 50);
  zelipc_destroy(ipc);
  return 0;
}

int ipc_send(const char *event, size_t n) {
  zelipc *ipc = zelipc_create("svc_peer-send");
  if (ipc == nullptr) return 1;
  std::vector<unsigned char> payload(n);
  for (size_t i = 0; i < n; i++) payload[i] = static_cast<unsigned char>(i * 7 + 3);
  int rc = zelipc_event_send(ipc, event, payload.data(), payload.size());
  zvrt_loop_run_until(flushed, nullptr, 50);
  zelipc_destroy(ipc);  // flushes what is still queued
  return rc == 0 ? 0 : 1;
}

void on_event(zelipc *, const char *, const void *, size_t len, void *data) {
  std::printf("got %zu\n", len);
  std::fflush(stdout);
  *static_cast<bool *>(data) = true;
}

int ipc_recv(const char *event) {
  zelipc *ipc = zelipc_create("svc_peer-recv");
  if (ipc == nullptr) return 1;
  bool got = false;
  if (zelipc_event_register_notifier(ipc, event, on_event, &got) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int ok = zvrt_loop_run_until([](void *g) { return *static_cast<bool *>(g) ? 1 : 0; }, &got, 10000);
  zelipc_destroy(ipc);
  return ok ? 0 : 2;
}

int cmd(const char *target, const char *line) {
  int code = aicmd_client_run(target, line, stdout);
  std::printf("code %d\n", code);
  return 0;
}

}  // namespace

int ipc_post(const char *event, unsigned long n) {
  zelipc *ipc = zelipc_create("svc_peer-post");
  if (ipc == nullptr) return 1;
  for (unsigned long i = 0; i < n; i++) {
    std::string text = std::to_string(i);
    if (zelipc_event_post(ipc, event, i + 1, 0, text.data(), text.size()) != 0) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "as-nobody") == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    argv++;
    argc--;
  }
  if (argc >= 3 && std::strcmp(argv[1], "ipc-recv") == 0) return ipc_recv(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "ipc-echo") == 0) return ipc_echo(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "ipc-send") == 0) return ipc_send(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (argc >= 4 && std::strcmp(argv[1], "ipc-post") == 0) return ipc_post(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (argc >= 4 && std::strcmp(argv[1], "cmd") == 0) return cmd(argv[2], argv[3]);
  std::fprintf(stderr, "usage: svc_peer [as-nobody] ipc-echo|ipc-send|ipc-recv|cmd ...\n");
  return 64;
}
