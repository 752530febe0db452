// The generic-netlink client of a thread: its socket, the families it
// looked up and the handlers it registered.
#pragma once

#include <linux/genetlink.h>
#include <uv.h>

#include <cstdint>

#include "zvrt/genetlink.h"

struct mnl_socket;

namespace zvrt::gnl {

struct group {
  group *next;
  char name[GENL_NAMSIZ];
  uint32_t id;
};

struct family {
  family *next;
  char name[GENL_NAMSIZ];
  uint32_t info[4];  // id, version, header size, number of attributes
  group *groups;
  genetlink_handler handler;  // null: the family's messages are dropped
};

// Labels of the last requests, by sequence number, for error messages.
constexpr unsigned kLabels = 16;
// The largest datagram taken; longer ones are dropped with a message.
constexpr size_t kRecvSize = 16384;
struct label {
  uint32_t seq;
  char text[256];
};

// Zero-filled per-thread block.
struct thread_client {
  mnl_socket *nl;  // null: not open
  uint32_t portid;
  uint32_t peer;  // port of the side that plays the kernel
  int protocol;
  uint32_t seq;
  uv_poll_t *poll;
  unsigned char *rbuf;  // kRecvSize bytes
  family *families;
  label labels[kLabels];
  unsigned label_next;
  unsigned generation;  // grows at every close, so a dispatch notices one
};

// The calling thread's client (never null).
thread_client *self();
// The family's entry when the thread looked it up before, else null.
family *find(thread_client *c, const char *name);
// Process-wide settings read at open. Unless the host program chose them
// (zvrt_genetlink_set_protocol / _set_peer), the environment variable
// kStandinEnv selects the user-space stand-in: empty for the default port,
// else the port as a decimal or 0x-hexadecimal number.
constexpr const char *kStandinEnv = "ZVRT_GENETLINK_STANDIN";
struct standin_env {
  bool set = false;  // the variable exists
  bool ok = false;   // and names a port
  uint32_t port = 0;
};
standin_env read_standin_env(const char *value);
int protocol_setting();
uint32_t peer_setting();

}  // namespace zvrt::gnl
