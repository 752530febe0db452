#include "discovery.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace pcpc {
namespace {

// Whether a whole message starts at h within len bytes. (mnl_nlmsg_ok
// compares the length field as a signed int: a length of 0xffffffff passes
// it, and the next message would then be the same one, for ever.)
bool message_ok(const nlmsghdr *h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

constexpr const char *kServerList = "/var/tmp/pcpserver";
constexpr int kDumpMs = 2000;  // the kernel answers a route dump at once

struct Attrs {
  const nlattr *tb[RTA_MAX + 1] = {};
};

int route_attr(const nlattr *attr, void *data) {
  auto *a = static_cast<Attrs *>(data);
  int type = mnl_attr_get_type(attr);
  if (type > RTA_MAX) return MNL_CB_OK;
  switch (type) {
    case RTA_TABLE:
    case RTA_OIF:
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;  // left out
      break;
    default:
      break;
  }
  a->tb[type] = attr;
  return MNL_CB_OK;
}

// A gateway attribute of the route's family.
bool gateway_of(const nlattr *attr, int family, inaddr *out) {
  size_t want = family == AF_INET ? 4 : 16;
  if (attr == nullptr || mnl_attr_get_payload_len(attr) != want) return false;
  inaddr a{};
  a.family = family == AF_INET ? 2 : 10;
  if (family == AF_INET) {
    uint32_t net;
    std::memcpy(&net, mnl_attr_get_payload(attr), 4);
    a.a.ip4 = ntohl(net);
  } else {
    std::memcpy(a.a.ip6, mnl_attr_get_payload(attr), 16);
  }
  *out = a;
  return true;
}

// The first gateway of a multipath route (struct rtnexthop entries, each
// followed by its own attributes).
bool multipath_gateway(const nlattr *attr, int family, inaddr *out, uint32_t *oif) {
  const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(attr));
  size_t left = mnl_attr_get_payload_len(attr);
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    if (nh.rtnh_len < sizeof nh || nh.rtnh_len > left) return false;
    const uint8_t *a = p + RTNH_ALIGN(sizeof nh);
    const uint8_t *end = p + nh.rtnh_len;
    while (a + sizeof(nlattr) <= end) {
      nlattr na;
      std::memcpy(&na, a, sizeof na);
      if (na.nla_len < sizeof na || a + na.nla_len > end) break;
      if ((na.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY) {
        // An aligned copy for the attribute readers.
        alignas(4) uint8_t copy[sizeof(nlattr) + 16];
        if (na.nla_len > sizeof copy) break;
        std::memcpy(copy, a, na.nla_len);
        if (gateway_of(reinterpret_cast<const nlattr *>(copy), family, out)) {
          *oif = static_cast<uint32_t>(nh.rtnh_ifindex);
          return true;
        }
      }
      a += NLA_ALIGN(na.nla_len);
    }
    size_t step = RTNH_ALIGN(nh.rtnh_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return false;
}

void take_route(const nlmsghdr *nlh, std::vector<DefaultRoute> *out) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return;
  const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return;
  if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return;
  Attrs a;
  if (mnl_attr_parse(nlh, sizeof(rtmsg), route_attr, &a) < 0) return;
  uint32_t table = a.tb[RTA_TABLE] ? mnl_attr_get_u32(a.tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return;
  DefaultRoute r;
  r.oif = a.tb[RTA_OIF] ? mnl_attr_get_u32(a.tb[RTA_OIF]) : 0;
  r.priority = a.tb[RTA_PRIORITY] ? mnl_attr_get_u32(a.tb[RTA_PRIORITY]) : 0;
  bool found = gateway_of(a.tb[RTA_GATEWAY], rtm->rtm_family, &r.gateway);
  if (!found && a.tb[RTA_MULTIPATH])
    found = multipath_gateway(a.tb[RTA_MULTIPATH], rtm->rtm_family, &r.gateway, &r.oif);
  if (found && !csock_inaddr_is_any(&r.gateway)) out->push_back(r);
}

// Sends a dump request for one family and collects the answer's routes.
// False with errno set when the kernel could not be asked.
bool dump_routes(int family, std::vector<DefaultRoute> *out) {
  mnl_socket *nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return false;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    int saved = errno;
    mnl_socket_close(nl);
    errno = saved;
    return false;
  }
  alignas(nlmsghdr) char req[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh = mnl_nlmsg_put_header(req);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    int saved = errno;
    mnl_socket_close(nl);
    errno = saved;
    return false;
  }
  uint32_t portid = mnl_socket_get_portid(nl);
  alignas(nlmsghdr) static thread_local uint8_t buf[65536];  // larger than any part of a dump
  bool ok = true;
  for (;;) {
    pollfd p{mnl_socket_get_fd(nl), POLLIN, 0};
    int rc = poll(&p, 1, kDumpMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      errno = rc == 0 ? ETIMEDOUT : errno;
      ok = false;
      break;
    }
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // Only our own answer: the kernel's port (0), our sequence number.
    bool done = false;
    int len = static_cast<int>(n);
    for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); message_ok(h, len); h = mnl_nlmsg_next(h, &len)) {
      if (h->nlmsg_seq != seq || (h->nlmsg_pid != portid && h->nlmsg_pid != 0)) continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        std::vector<DefaultRoute> none;
        if (!parse_default_routes(reinterpret_cast<const uint8_t *>(h), h->nlmsg_len, &none)) {
          errno = EPROTO;
          ok = false;
        }
        break;
      }
      if (h->nlmsg_type == RTM_NEWROUTE) take_route(h, out);
    }
    if (done || !ok) break;
  }
  int saved = errno;
  mnl_socket_close(nl);
  errno = saved;
  return ok;
}

bool link_local(const inaddr &a) {
  return a.family == 10 && a.a.ip6[0] == 0xfe && (a.a.ip6[1] & 0xc0) == 0x80;
}

std::string ifname(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index != 0 && if_indextoname(index, name) != nullptr) return name;
  return index != 0 ? "interface " + std::to_string(index) : "no interface";
}

}  // namespace

bool parse_default_routes(const uint8_t *buf, size_t len, std::vector<DefaultRoute> *out) {
  int left = len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(len);
  // The messages are read where they stand when aligned, else from a copy.
  std::vector<uint8_t> copy;
  if (reinterpret_cast<uintptr_t>(buf) % alignof(nlmsghdr) != 0) {
    copy.assign(buf, buf + left);
    buf = copy.data();
  }
  for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); message_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
    if (h->nlmsg_type == NLMSG_DONE) return true;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return false;
      const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h));
      return err->error == 0;
    }
    if (h->nlmsg_type == RTM_NEWROUTE) take_route(h, out);
  }
  return true;
}

namespace {

enum class Found { kYes, kNone, kUnusable, kError };

Found find_of(bool v6, inaddr *router, std::string *why) {
  const char *name = v6 ? "IPv6" : "IPv4";
  std::vector<DefaultRoute> routes;
  if (!dump_routes(v6 ? AF_INET6 : AF_INET, &routes)) {
    *why = std::string("cannot read the ") + name + " routes over rtnetlink: " + std::strerror(errno);
    return Found::kError;
  }
  const DefaultRoute *best = nullptr;
  for (const auto &r : routes)
    if (r.gateway.family == (v6 ? 10 : 2) && (best == nullptr || r.priority < best->priority)) best = &r;
  if (best == nullptr) {
    *why = std::string("no ") + name + " default route with a gateway in the main routing table";
    return Found::kNone;
  }
  if (link_local(best->gateway)) {
    *why = std::string("the IPv6 default router ") + csock_inaddr2str(&best->gateway, 0) + " (" + ifname(best->oif) +
           ") is known only by its link-local address, which pcpc cannot use as PCP server; give a global address "
           "of it with -s";
    return Found::kUnusable;
  }
  *router = best->gateway;
  return Found::kYes;
}

}  // namespace

bool find_default_router(int family, inaddr *router, std::string *why) {
  if (family == 10) return find_of(true, router, why) == Found::kYes;
  Found v4 = find_of(false, router, why);
  if (v4 != Found::kNone || family == 2) return v4 == Found::kYes;
  // No IPv4 default route and no family asked for: an IPv6-only host.
  Found v6 = find_of(true, router, why);
  if (v6 == Found::kNone) *why = "no IPv4 or IPv6 default route with a gateway in the main routing table";
  return v6 == Found::kYes;
}

bool server_list_present() {
  struct stat st;
  return lstat(kServerList, &st) == 0 || errno != ENOENT;
}

}  // namespace pcpc
