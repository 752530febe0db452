// Helpers of the item status tests: a peer process, and field-by-field
// comparison and printing of status records generated from the record's
// field list. (The private bus is zvtest::PrivateBus.)
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>

#include "support/peer_process.h"
#include "zorivazed/pcp.h"

namespace zvstatus {

// ---- comparing and printing records ----

template <typename T>
bool field_equal(const T &a, const T &b) {
  if constexpr (std::is_same_v<T, inaddr>) {
    if (a.family != b.family) return false;
    if (a.family == 2) return a.a.ip4 == b.a.ip4;
    return std::memcmp(a.a.ip6, b.a.ip6, sizeof a.a.ip6) == 0;
  } else if constexpr (std::is_same_v<T, char *>) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
  } else {
    return a == b;
  }
}

template <typename T>
void print_field(std::ostream &os, const T &v) {
  if constexpr (std::is_same_v<T, inaddr>) {
    const char *text = v.family == 2 || v.family == 10 ? csock_inaddr2str(&v, 0) : "-";
    os << v.family << "/" << (text ? text : "?");
  } else if constexpr (std::is_same_v<T, char *>) {
    if (v)
      os << '"' << v << '"';
    else
      os << "null";
  } else {
    os << +v;
  }
}

// Names of the fields that differ, empty when the records are equal.
inline std::string differing_fields(const pcpitemstatus &a, const pcpitemstatus &b) {
  std::string out;
#define ZVSTATUS_CMP(name, ctype, kind) \
  if (!field_equal(a.name, b.name)) out += std::string(out.empty() ? "" : ",") + #name;
  PCPITEMSTATUS_FIELDS(ZVSTATUS_CMP)
#undef ZVSTATUS_CMP
  return out;
}

inline bool operator_equal(const pcpitemstatus &a, const pcpitemstatus &b) {
  return differing_fields(a, b).empty();
}

}  // namespace zvstatus

inline bool operator==(const pcpitemstatus &a, const pcpitemstatus &b) {
  return zvstatus::operator_equal(a, b);
}

inline void PrintTo(const pcpitemstatus &s, std::ostream *os) {
  *os << "{";
#define ZVSTATUS_PRINT(name, ctype, kind) \
  *os << " " #name "=";                   \
  zvstatus::print_field(*os, s.name);
  PCPITEMSTATUS_FIELDS(ZVSTATUS_PRINT)
#undef ZVSTATUS_PRINT
  *os << " }";
}

namespace zvstatus {

inline inaddr v4(const char *text) {
  inaddr a{};
  EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
  return a;
}
inline inaddr v6(const char *text) {
  return v4(text);
}

// ---- a private bus ----

// ---- a peer process: zvtest::Peer (support/peer_process.h) ----

using zvtest::Peer;
using zvtest::PeerLink;
using zvtest::run_until;
#define ZVSTATUS_PEER_ROLE(name) ZVTEST_PEER_ROLE(name)

}  // namespace zvstatus
