#include "csock_pcp/csock_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "items/item.h"

// Every socket option read of the library passes here (the executables
// link with --wrap=csock_getsockopt).
namespace {
int g_fail_option = 0;
}  // namespace

extern "C" int __real_csock_getsockopt(csock *sk, int level, int option, void *value, socklen_t *len);
extern "C" int __wrap_csock_getsockopt(csock *sk, int level, int option, void *value, socklen_t *len) {
  if (g_fail_option != 0 && option == g_fail_option && level == SOL_SOCKET) return -1;
  return __real_csock_getsockopt(sk, level, option, value, len);
}

namespace zvcsock {

bool raw_allowed() {
  int fd = socket(AF_INET, SOCK_RAW, 253);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

csock *open_socket(Kind kind, const char *bind, int flags) {
  if (kind == Kind::unix_stream) return csock_unixserver(bind, nullptr, nullptr, nullptr);
  csock_sockaddr sa{};
  inaddr a{};
  if (csock_str2inaddr(bind, &a) != 0) return nullptr;
  csock_sockaddr_set_inaddr(&sa, &a, 0);
  switch (kind) {
    case Kind::tcp:
      return csock_streamserver(&sa, flags, nullptr, nullptr, nullptr);
    case Kind::udp:
      return csock_dgramserver(&sa, 2048, flags, nullptr, nullptr, nullptr, nullptr);
    case Kind::raw:
      return csock_rawserver(&sa, 253, 2048, nullptr, nullptr, nullptr, nullptr);
    default:
      return nullptr;
  }
}

uint16_t port_of(csock *sk) {
  inaddr a{};
  uint16_t port = 0;
  csock_getsockinaddr(sk, &a, &port);
  return port;
}

std::vector<std::string> &Calls::get() {
  static std::vector<std::string> calls;
  return calls;
}

std::vector<std::string> Calls::take() {
  std::vector<std::string> out;
  out.swap(get());
  return out;
}

namespace {
const char *family_of(pcpitem *item) {
  return pcpc_item_family(item) == AF_INET ? "v4" : "v6";
}
}  // namespace

void on_status(csock *sk, pcpitem *item, pcpresult result) {
  Calls::get().push_back("status " + std::string(csock_getsockname(sk)) + " " + family_of(item) + " " +
                         std::to_string(static_cast<int>(result)));
}

void on_changed(csock *sk, pcpitem *item) {
  Calls::get().push_back("changed " + std::string(csock_getsockname(sk)) + " " + family_of(item));
}

pcpcsock_attachment *record_of(csock *sk) {
  return static_cast<pcpcsock_attachment *>(csock_get_userdata(sk, kPcpcsockKey));
}

std::vector<pcpcsock_attachment *> attachments() {
  std::vector<pcpcsock_attachment *> out;
  for (pcpcsock_attachment *a = libpcp_get_state()->csock_list; a != nullptr; a = a->next) out.push_back(a);
  return out;
}

std::string nonce_hex(const uint32_t nonce[3]) {
  const auto *b = reinterpret_cast<const uint8_t *>(nonce);
  std::string out;
  char two[3];
  for (int i = 0; i < 12; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

void fail_getsockopt(int option) {
  g_fail_option = option;
}

void AttachTest::SetUp() {
  entered = enter_private_net();
  if (!entered) GTEST_SKIP() << "no network namespace of our own here";
  ListTest::SetUp();
  Calls::take();
  fail_getsockopt(0);
  v4_server = "127.0.13.1";
}

void AttachTest::TearDown() {
  if (!entered) return;
  for (csock *sk : sockets) csock_close(sk, 0);
  sockets.clear();
  next_turn();
  ListTest::TearDown();
  fail_getsockopt(0);
  EXPECT_TRUE(attachments().empty()) << "attachments left behind";
}

csock *AttachTest::open(Kind kind, const char *bind, int flags) {
  csock *sk = open_socket(kind, bind, flags);
  EXPECT_NE(sk, nullptr) << bind;
  if (sk != nullptr) sockets.push_back(sk);
  return sk;
}

void AttachTest::close(csock *sk) {
  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    if (*it == sk) {
      sockets.erase(it);
      break;
    }
  }
  csock_close(sk, 0);
}

std::string AttachTest::list(bool v4, bool v6) const {
  std::string out;
  if (v4) out += v4_server + "\n";
  if (v6) out += "::1\n";
  return out;
}

}  // namespace zvcsock
