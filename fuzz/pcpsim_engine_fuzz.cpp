// Fuzz target of pcpsim's engine: a sequence of datagrams from a few
// clients, control lines, clock steps, announcements and restarts, on a
// new engine for every input. The events of a record whose tag is 0xf0 or
// more go through both output formats, as pcpsim prints them (only some:
// formatting is most of the time of a run).
//
// Input: records, each a tag byte and its data:
//   tag % 5 == 0  a datagram: one byte of its source (bits 0-1 pick the
//                 client, bit 2 the IPv6 socket), two bytes of length (big
//                 endian, cut at the input's end), the bytes
//   tag % 5 == 1  a control line, up to a line feed or the input's end
//   tag % 5 == 2  the clock moves on by the next two bytes times 50 ms
//   tag % 5 == 3  an unsolicited ANNOUNCE
//   tag % 5 == 4  a restart
// Checks beyond "no crash": everything sent is an answer of at most 1100
// bytes, a success one of a multiple of 4 that parses completely; every control reply ends
// in a line that starts with "ok" or "error:"; the mapping count stays
// within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pcpsim/engine/control.h"
#include "pcpsim/engine/engine.h"
#include "pcpsim/engine/event_format.h"

namespace {

using namespace pcpsim;

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "pcpsim_engine_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

Addr v6(uint8_t last) {
  Addr a{0x20, 0x01, 0x0d, 0xb8};
  a[15] = last;
  return a;
}

void check(const Output &out, const Engine &engine, Time origin, bool format) {
  for (const Datagram &d : out.sends) {
    if (d.bytes.size() > 1100 || d.bytes.size() < 24) fail("datagram of a bad size", std::to_string(d.bytes.size()));
    Response r = parse_response(d.bytes);
    if (!r.has_header || !r.r_bit) fail("sent something that is no answer", "");
    // An error answer copies the request as it came (RFC 6887 7.3), odd
    // length and all; a success is built whole.
    if (r.result == kSuccess && (d.bytes.size() % 4 != 0 || !r.complete()))
      fail("sent an incomplete answer", r.problem);
  }
  if (format) {
    for (const Event &e : out.events) {
      (void)format_text(e, origin);
      (void)format_json(e, origin);
    }
  }
  if (engine.mappings().size() > engine.config().max_mappings) fail("more mappings than the limit", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Config config;
  config.max_mappings = 8;  // so that the limit is reached
  config.max_known_clients = 4;
  Time now{1000, 0};
  const Time origin = now;
  Engine engine(config, now);
  const Endpoint local4{v4_mapped(127, 0, 0, 1), kServerPort, 0};
  const Endpoint local6{v6(0xfe), kServerPort, 0};
  const Endpoint clients[8] = {{v4_mapped(127, 0, 0, 2), 40000, 0},
                               {v4_mapped(127, 0, 0, 3), 40001, 0},
                               {v4_mapped(192, 0, 2, 1), 1, 0},
                               {v4_mapped(127, 0, 0, 2), 40002, 0},
                               {v6(1), 40000, 0},
                               {v6(2), 40001, 0},
                               {v6(1), 40003, 0},
                               {v6(3), 5350, 7}};
  size_t i = 0;
  while (i < size) {
    uint8_t tag = data[i++];
    Output out;
    switch (tag % 5) {
      case 0: {
        if (i + 3 > size) return 0;
        uint8_t src = data[i];
        size_t len = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        bool six = (src & 4) != 0;
        const Endpoint &from = clients[(src & 3) + (six ? 4 : 0)];
        out = engine.receive({data + i, len}, from, six ? local6 : local4, now);
        i += len;
        break;
      }
      case 1: {
        size_t end = i;
        while (end < size && data[end] != '\n') end++;
        std::string_view line(reinterpret_cast<const char *>(data + i), end - i);
        i = end < size ? end + 1 : end;
        ControlReply reply = run_control(engine, line, now);
        size_t last = reply.text.rfind('\n');
        std::string_view tail = std::string_view(reply.text).substr(last == std::string::npos ? 0 : last + 1);
        if (tail.rfind("ok", 0) != 0 && tail.rfind("error:", 0) != 0) fail("control reply without its end", reply.text);
        if (reply.ok != (tail.rfind("ok", 0) == 0)) fail("control reply that says otherwise", reply.text);
        out = std::move(reply.output);
        break;
      }
      case 2: {
        if (i + 2 > size) return 0;
        uint64_t step = (static_cast<uint64_t>(data[i]) << 8 | data[i + 1]) * 50;
        i += 2;
        now = Time::from_ms(now.total_ms() + step);
        out = engine.tick(now);
        break;
      }
      case 3:
        out = engine.announce(now);
        break;
      default:
        out = engine.restart(now);
        break;
    }
    check(out, engine, origin, tag >= 0xf0);
  }
  return 0;
}
