// Families of the thread's generic-netlink client: lookup through the
// controller (CTRL_CMD_GETFAMILY), message handlers and multicast groups.
//
// A lookup is a short synchronous exchange on a socket of its own, so that
// nothing the thread's socket receives meanwhile is held up or taken out
// of order: request with NLM_F_ACK, then the reply and the acknowledgement
// (separate datagrams), within kLookupMs.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>

#include "genetlink/gnl_thread.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace zvrt::gnl {

namespace {

constexpr int kLookupMs = 1000;
constexpr unsigned kMaxGroups = 32;

struct reply {
  bool got = false;
  bool malformed = false;
  const char *want;  // the family asked for
  uint32_t info[4] = {};
  unsigned ngroups = 0;
  struct {
    char name[GENL_NAMSIZ];
    uint32_t id;
  } groups[kMaxGroups] = {};
};

int ctrl_attr(const nlattr *attr, void *data) {
  auto **tb = static_cast<const nlattr **>(data);
  int type = mnl_attr_get_type(attr);
  if (type > CTRL_ATTR_MAX) return MNL_CB_OK;
  mnl_attr_data_type kind = MNL_TYPE_UNSPEC;
  switch (type) {
    case CTRL_ATTR_FAMILY_ID:
      kind = MNL_TYPE_U16;
      break;
    case CTRL_ATTR_FAMILY_NAME:
      kind = MNL_TYPE_NUL_STRING;
      break;
    case CTRL_ATTR_VERSION:
    case CTRL_ATTR_HDRSIZE:
    case CTRL_ATTR_MAXATTR:
      kind = MNL_TYPE_U32;
      break;
    case CTRL_ATTR_MCAST_GROUPS:
      kind = MNL_TYPE_NESTED;
      break;
    default:
      return MNL_CB_OK;
  }
  if (mnl_attr_validate(attr, kind) < 0) return MNL_CB_ERROR;
  tb[type] = attr;
  return MNL_CB_OK;
}

int group_attr(const nlattr *attr, void *data) {
  auto **tb = static_cast<const nlattr **>(data);
  int type = mnl_attr_get_type(attr);
  if (type == CTRL_ATTR_MCAST_GRP_NAME) {
    if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return MNL_CB_ERROR;
  } else if (type == CTRL_ATTR_MCAST_GRP_ID) {
    if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
  } else {
    return MNL_CB_OK;
  }
  tb[type] = attr;
  return MNL_CB_OK;
}

int family_msg(const nlmsghdr *nlh, void *data) {
  auto *r = static_cast<reply *>(data);
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(genlmsghdr))) {
    r->malformed = true;
    return MNL_CB_ERROR;
  }
  const auto *genl = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh));
  if (genl->cmd != CTRL_CMD_NEWFAMILY) return MNL_CB_OK;
  const nlattr *tb[CTRL_ATTR_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(genlmsghdr), ctrl_attr, tb) < 0 || tb[CTRL_ATTR_FAMILY_ID] == nullptr ||
      tb[CTRL_ATTR_FAMILY_NAME] == nullptr || std::strcmp(mnl_attr_get_str(tb[CTRL_ATTR_FAMILY_NAME]), r->want) != 0) {
    r->malformed = true;
    return MNL_CB_ERROR;
  }
  r->info[0] = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
  r->info[1] = tb[CTRL_ATTR_VERSION] != nullptr ? mnl_attr_get_u32(tb[CTRL_ATTR_VERSION]) : 0;
  r->info[2] = tb[CTRL_ATTR_HDRSIZE] != nullptr ? mnl_attr_get_u32(tb[CTRL_ATTR_HDRSIZE]) : 0;
  r->info[3] = tb[CTRL_ATTR_MAXATTR] != nullptr ? mnl_attr_get_u32(tb[CTRL_ATTR_MAXATTR]) : 0;
  r->ngroups = 0;
  if (tb[CTRL_ATTR_MCAST_GROUPS] != nullptr) {
    const nlattr *nest = tb[CTRL_ATTR_MCAST_GROUPS];
    const auto *end = static_cast<const char *>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    for (const auto *pos = static_cast<const nlattr *>(mnl_attr_get_payload(nest));
         mnl_attr_ok(pos, static_cast<int>(end - reinterpret_cast<const char *>(pos))); pos = mnl_attr_next(pos)) {
      const nlattr *gtb[CTRL_ATTR_MCAST_GRP_MAX + 1] = {};
      if (mnl_attr_parse_nested(pos, group_attr, gtb) < 0) {
        r->malformed = true;
        return MNL_CB_ERROR;
      }
      if (gtb[CTRL_ATTR_MCAST_GRP_NAME] == nullptr || gtb[CTRL_ATTR_MCAST_GRP_ID] == nullptr) continue;
      if (r->ngroups == kMaxGroups) break;
      auto &g = r->groups[r->ngroups++];
      std::strncpy(g.name, mnl_attr_get_str(gtb[CTRL_ATTR_MCAST_GRP_NAME]), sizeof g.name - 1);
      g.id = mnl_attr_get_u32(gtb[CTRL_ATTR_MCAST_GRP_ID]);
    }
  }
  r->got = true;
  return MNL_CB_OK;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the controller; 0 with *r filled, -ENOENT when no such family is
// registered, -1 on any other failure (logged).
int ask(thread_client *c, const char *name, reply *r) {
  mnl_socket *q = mnl_socket_open2(c->protocol, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (q == nullptr) {
    syserror("genetlink: %s: lookup socket failed", name);
    return -1;
  }
  if (mnl_socket_bind(q, 0, MNL_SOCKET_AUTOPID) < 0) {
    syserror("genetlink: %s: lookup socket bind failed", name);
    mnl_socket_close(q);
    return -1;
  }
  uint32_t portid = mnl_socket_get_portid(q);
  uint32_t seq = ++c->seq;
  alignas(nlmsghdr) unsigned char req[256];
  nlmsghdr *nlh = mnl_nlmsg_put_header(req);
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, name);

  int fd = mnl_socket_get_fd(q);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = c->peer;
  int rc = -1;
  if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
    syserror("genetlink: %s: lookup request to port %u failed", name, c->peer);
    mnl_socket_close(q);
    return -1;
  }
  auto *buf = static_cast<unsigned char *>(zv_malloc(kRecvSize));
  if (buf == nullptr) {
    mnl_socket_close(q);
    return -1;
  }
  long long deadline = now_ms() + kLookupMs;
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      errmsg("genetlink: %s: no answer to the lookup", name);
      break;
    }
    pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    ssize_t len = recvfrom(fd, buf, kRecvSize, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      syserror("genetlink: %s: lookup receive failed", name);
      break;
    }
    if (static_cast<size_t>(len) > kRecvSize || fromlen != sizeof from || from.nl_pid != c->peer) continue;
    errno = 0;
    int cb = mnl_cb_run(buf, static_cast<size_t>(len), seq, portid, family_msg, r);
    if (cb == MNL_CB_ERROR) {
      if (r->malformed) {
        errmsg("genetlink: %s: malformed lookup answer", name);
      } else if (errno == ENOENT) {
        rc = -ENOENT;
      } else if (errno == ESRCH || errno == EPROTO) {
        continue;  // not the answer to this request
      } else {
        errmsg("genetlink: %s: lookup refused: %s", name, std::strerror(errno));
      }
      break;
    }
    if (cb == MNL_CB_STOP) {
      if (r->got)
        rc = 0;
      else
        errmsg("genetlink: %s: lookup acknowledged without an answer", name);
      break;
    }
  }
  zv_free(buf);
  mnl_socket_close(q);
  return rc;
}

// Takes the answer into the thread's cache; the entry or null.
family *keep(thread_client *c, const char *name, const reply &r) {
  family *f = find(c, name);
  if (f == nullptr) {
    f = static_cast<family *>(zv_calloc(1, sizeof(family)));
    if (f == nullptr) return nullptr;
    std::strncpy(f->name, name, sizeof f->name - 1);
    family **tail = &c->families;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = f;
  }
  group *groups = nullptr;
  group **gtail = &groups;
  for (unsigned i = 0; i < r.ngroups; i++) {
    auto *g = static_cast<group *>(zv_calloc(1, sizeof(group)));
    if (g == nullptr) {
      while (group *x = groups) {
        groups = x->next;
        zv_free(x);
      }
      return nullptr;
    }
    std::memcpy(g->name, r.groups[i].name, sizeof g->name);
    g->id = r.groups[i].id;
    *gtail = g;
    gtail = &g->next;
  }
  while (group *x = f->groups) {
    f->groups = x->next;
    zv_free(x);
  }
  f->groups = groups;
  std::memcpy(f->info, r.info, sizeof f->info);
  return f;
}

bool name_ok(const char *name) {
  return name != nullptr && name[0] != 0 && std::strlen(name) < GENL_NAMSIZ;
}

// The family's entry, looked up now when the thread has none.
family *resolve(thread_client *c, const char *name, const char *caller) {
  if (c->nl == nullptr) {
    bugmsg("%s: genetlink_init() not called", caller);
    return nullptr;
  }
  if (!name_ok(name)) {
    bugmsg("%s: bad family name", caller);
    return nullptr;
  }
  if (family *f = find(c, name)) return f;
  reply r;
  r.want = name;
  if (ask(c, name, &r) != 0) return nullptr;
  return keep(c, name, r);
}

}  // namespace

}  // namespace zvrt::gnl

using namespace zvrt::gnl;

extern "C" {

ZVRT_API int genetlink_get_family_info(uint32_t info[4], const char *family_name) {
  thread_client *c = self();
  if (info == nullptr || !name_ok(family_name)) {
    bugmsg("genetlink_get_family_info: bad arguments");
    return -1;
  }
  if (c->nl == nullptr) {
    bugmsg("genetlink_get_family_info: %s: genetlink_init() not called", family_name);
    return -1;
  }
  reply r;
  r.want = family_name;
  int rc = ask(c, family_name, &r);
  if (rc != 0) return rc;
  family *f = keep(c, family_name, r);
  if (f == nullptr) return -1;
  std::memcpy(info, f->info, sizeof f->info);
  return 0;
}

ZVRT_API int genetlink_register_nlmsg_handler(const char *family_name, genetlink_handler handler) {
  family *f = resolve(self(), family_name, "genetlink_register_nlmsg_handler");
  if (f == nullptr) return -1;
  f->handler = handler;
  return 0;
}

ZVRT_API int genetlink_add_membership(const char *family_name, const char *group_name) {
  thread_client *c = self();
  family *f = resolve(c, family_name, "genetlink_add_membership");
  if (f == nullptr) return -1;
  for (group *g = f->groups; g != nullptr; g = g->next) {
    if (group_name == nullptr || std::strcmp(g->name, group_name) != 0) continue;
    unsigned id = g->id;
    if (mnl_socket_setsockopt(c->nl, NETLINK_ADD_MEMBERSHIP, &id, sizeof id) < 0) {
      syserror("genetlink_add_membership: %s/%s: failed", family_name, group_name);
      return -1;
    }
    return 0;
  }
  errmsg("genetlink_add_membership: %s: no group %s", family_name, group_name != nullptr ? group_name : "(null)");
  return -1;
}

}  // extern "C"
