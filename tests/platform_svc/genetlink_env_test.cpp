// The environment variable ZVRT_GENETLINK_STANDIN points a program that
// chose no netlink protocol itself at the user-space stand-in. Each case
// runs in a fresh process (a peer), since the choice is process-wide.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform_svc/nlstandin.h"
#include "support/peer_process.h"
#include "support/zvtest.h"

namespace {

using zvtest::NlStandin;

// 0: the family "pcp" was found; 2: not found (the kernel has none);
// 3: the log says the variable was ignored, and not found.
ZVTEST_PEER_ROLE(lookup_pcp) {
  (void)link;
  zvtest::LogCapture log;
  if (std::getenv("ZVTEST_CHOOSE_KERNEL") != nullptr) zvrt_genetlink_set_protocol(NETLINK_GENERIC);
  if (genetlink_init() != 0) return 1;
  uint32_t info[4];
  const int rc = genetlink_get_family_info(info, "pcp");
  if (rc == 0) return info[0] == 0x2a ? 0 : 4;
  return log.contains("ZVRT_GENETLINK_STANDIN=") && log.contains("is no netlink port, ignored") ? 3 : 2;
}

TEST(GenetlinkEnvironment, SelectsTheStandin) {
  NlStandin standin;
  ASSERT_TRUE(standin.ok());
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", standin.port());
  struct Case {
    const char *name;
    const char *value;  // nullptr: unset
    bool choose_kernel;
    int want;
    unsigned lookups;  // the stand-in's, after the case
  };
  const std::string dec = std::to_string(standin.port());
  const Case cases[] = {
      {"decimal port", dec.c_str(), false, 0, 1},  {"hexadecimal port", hex, false, 0, 2},
      {"unset: the kernel", nullptr, false, 2, 2}, {"not a port: ignored, the kernel", "port 7", false, 3, 2},
      {"0 is no port", "0", false, 3, 2},          {"the program's own choice wins", dec.c_str(), true, 2, 2},
  };
  for (const Case &c : cases) {
    if (c.value != nullptr)
      setenv("ZVRT_GENETLINK_STANDIN", c.value, 1);
    else
      unsetenv("ZVRT_GENETLINK_STANDIN");
    if (c.choose_kernel)
      setenv("ZVTEST_CHOOSE_KERNEL", "1", 1);
    else
      unsetenv("ZVTEST_CHOOSE_KERNEL");
    zvtest::Peer peer("lookup_pcp");
    ASSERT_TRUE(peer.started()) << c.name;
    EXPECT_EQ(peer.wait_exit(), c.want) << c.name;
    EXPECT_EQ(standin.lookups(), c.lookups) << c.name;
  }
  unsetenv("ZVRT_GENETLINK_STANDIN");
  unsetenv("ZVTEST_CHOOSE_KERNEL");
}

}  // namespace
