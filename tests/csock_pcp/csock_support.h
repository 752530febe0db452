// Helpers of the socket attachment tests:
//  - a network namespace of the test process with addresses that are not
//    loopback (192.0.2.10, 2001:db8::10 on lo), entered once per process;
//  - listening sockets of every kind (TCP, UDP, raw, Unix) bound where a
//    case says;
//  - the attachment's callbacks recorded in order, with the socket they
//    name;
//  - a fixture on the frame of the server list tests (ListTest), closing
//    whatever sockets a test left open;
//  - a seam that makes the socket option reads fail (SO_PROTOCOL, SO_TYPE).
#pragma once

#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "csock_pcp/attachment.h"
#include "csock_pcp/private_net.h"
#include "serverlist/serverlist_support.h"

namespace zvcsock {

enum class Kind { tcp, udp, raw, unix_stream };

// A listening socket of the kind bound to `bind` (port 0: one of the
// system's; raw: protocol 253); flags of the socket layer
// (CSOCK_FLAG_DUALSTACK). Null on failure.
csock *open_socket(Kind kind, const char *bind, int flags = 0);
// True when raw sockets can be opened here.
bool raw_allowed();
// The port the socket is bound to.
uint16_t port_of(csock *sk);

// "status <socket> <v4|v6> <result>", "changed <socket> <v4|v6>": every
// call of the attachment callbacks, in order.
struct Calls {
  static std::vector<std::string> &get();
  static std::vector<std::string> take();
};
void on_status(csock *sk, pcpitem *item, pcpresult result);
void on_changed(csock *sk, pcpitem *item);

// The attachment record of the socket (none when not attached).
pcpcsock_attachment *record_of(csock *sk);
// The attachments of csock_list, in order.
std::vector<pcpcsock_attachment *> attachments();
// Nonce words as text, for comparisons with pcpsim's "nonce".
std::string nonce_hex(const uint32_t nonce[3]);

// Socket option reads of the library fail for this option (0: none).
void fail_getsockopt(int option);

// The frame of the server list tests in a network namespace of the
// process; sockets made with open() are closed at the end.
class AttachTest : public zvsl::ListTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  csock *open(Kind kind, const char *bind, int flags = 0);
  // Closes a socket opened with open() (through the socket layer).
  void close(csock *sk);
  // Runs the zero-second timers (deferred deletions).
  static void next_turn() { zvrt_clock_advance(0); }
  // A server list of a socket server for IPv4 (the test's loopback
  // address), and for IPv6 (::1) as asked.
  std::string list(bool v4, bool v6) const;

  std::string v4_server;  // the loopback address of this test
  std::vector<csock *> sockets;
  bool entered = false;
};

}  // namespace zvcsock
