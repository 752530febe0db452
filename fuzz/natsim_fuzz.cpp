// Arbitrary bytes as a netlink datagram to natsim's table: the reading of
// every message in it (header, family lookup, commands, attributes,
// nests), the table's handling of what was read, the replies encoded and
// the nftables batch the rule installer would run. Each input starts
// from a table that already holds a few mappings, so renewals, nonce
// conflicts and deletions are reached too.
//
// Input: the datagram, as natsim receives it from a client's socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "natsim/engine/nft_rules.h"
#include "natsim/engine/table.h"

namespace {

using natsim::append_attr;

// A MAP command for tcp `port` with nonce bytes `n`.
std::vector<uint8_t> map(uint16_t port, uint8_t n) {
  std::vector<uint8_t> m(20, 0);
  const uint16_t type = natsim::kFamilyId, flags = 1;
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 6, &flags, 2);
  m[16] = natsim::kCmdMap;
  m[17] = 1;
  const uint32_t lifetime = 600;
  append_attr(m, 1, &lifetime, 4);
  natsim::Addr a = pcpsim::v4_mapped(192, 0, 2, 1), any = pcpsim::v4_mapped(0, 0, 0, 0);
  append_attr(m, 2, a.data(), 16);
  uint8_t nonce[12];
  std::memset(nonce, n, sizeof nonce);
  append_attr(m, 5, nonce, 12);
  const uint8_t tcp = 6;
  append_attr(m, 6, &tcp, 1);
  const uint8_t p[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  append_attr(m, 7, p, 2);
  append_attr(m, 8, p, 2);
  append_attr(m, 9, any.data(), 16);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string batch;
  natsim::Installer installer = [&batch](const std::vector<natsim::Mapping> &maps, std::string &) {
    batch = natsim::nft_replace("fuzz", maps);
    return true;
  };
  natsim::Table table(natsim::Config{}, natsim::Time{100, 0}, installer);
  table.receive(map(8080, 0x11), 7, natsim::Time{100, 0});
  table.receive(map(22, 0x22), 7, natsim::Time{100, 0});
  natsim::Output out = table.receive(std::span<const uint8_t>(data, size), 7, natsim::Time{101, 0});
  for (const natsim::Send &s : out.sends)
    if (s.bytes.size() < 16) std::abort();  // every message sent has a header
  out = table.tick(natsim::Time{100000, 0});
  if (!table.mappings().empty()) std::abort();  // everything ran out
  return 0;
}
