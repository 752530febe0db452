// One line per event on stdout, as text or as a JSON object, flushed at
// once so that scripts and people see every step as it happens.
#pragma once

#include <zorivazed/pcp.h>

#include <string>

namespace pcpc {

struct Event {
  std::string event;     // activating, active, renewing, changed, error, deleted
  std::string opcode;    // MAP, PEER
  std::string protocol;  // tcp, udp, ... or the number
  std::string internal;  // 192.0.2.1:8080, [2001:db8::1]:8080
  std::string remote;    // PEER only
  std::string external;  // active, changed: the external endpoint or port set
  long lifetime = -1;    // granted lifetime; -1 = not known
  long renew_in = -1;    // seconds to the next renewal or expiry; -1 = none
  std::string state;     // activating, active, renewing, errorcheck, deactivating, deleted
  std::string result;    // pcpresult text
  int result_code = -1;  // PCP result code; -1 = none
  std::string detail;    // free text: "retrying", "gave up", ...
};

class Output {
 public:
  explicit Output(bool json);
  void emit(const Event &e);
  // A one-line note that is not an item event (start-up, shutdown).
  void note(const std::string &text);
  double seconds() const;

 private:
  bool json_;
  uint64_t start_ms_;
};

std::string json_escape(const std::string &s);
std::string endpoint_text(const inaddr &addr, uint16_t port);
std::string protocol_text(int protocol);
// The RFC 6887 name of a result code ("NOT_AUTHORIZED").
const char *result_code_name(int code);

}  // namespace pcpc
