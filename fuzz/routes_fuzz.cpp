// Arbitrary bytes as the kernel's answer to a route dump, through the
// reader of pcpc's default-router discovery: message headers, the route
// header, attributes and multipath next hops. Every route it returns must
// be a gateway of family 2 or 10.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the input, so that a read past it is caught by the sanitizers.
  std::vector<uint8_t> buf(data, data + size);
  std::vector<pcpc::DefaultRoute> routes;
  pcpc::parse_default_routes(buf.data(), buf.size(), &routes);
  for (const auto &r : routes)
    if (r.gateway.family != 2 && r.gateway.family != 10) std::abort();
  return 0;
}
