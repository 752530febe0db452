// One line per event on stdout, as text or as a JSON object, flushed at
// once so that scripts and people see every step as it happens.
#pragma once

#include <zorivazed/pcp.h>

#include <cstdint>
#include <string>

namespace pcpc {

// An event of a mapping (map, peer) or a status record (monitor).
struct Event {
  std::string event;     // activating, active, renewing, changed, error, deleted; status
  std::string program;   // monitor: the publishing program ("pcpc")
  long thread = -1;      // monitor: its thread id
  std::string opcode;    // MAP, PEER
  std::string protocol;  // tcp, udp, ... or the number
  std::string internal;  // 192.0.2.1:8080, [2001:db8::1]:8080, 192.0.2.0/24
  std::string remote;    // PEER only
  std::string external;  // the external endpoint or port set; empty: none
  long lifetime = -1;    // granted lifetime (monitor: the wanted one); -1: none or no end
  long renew_in = -1;    // seconds to the next renewal or expiry; -1: none
  std::string state;     // activating, active, renewing, errorcheck, deactivating, deleted
  std::string result;    // pcpresult text
  int result_code = -1;  // PCP result code; -1: no answer yet
  int retrying = -1;     // error: 1 retrying, 0 given up; -1: not an error
  std::string detail;    // free text: "renewed", type and description of a record
};

class Output {
 public:
  explicit Output(bool json);
  void emit(const Event &e);
  // A one-line note that is not an item event (start-up, shutdown).
  void note(const std::string &text);
  double seconds() const;
  // From now on lines wait in the output's buffer until flush(): for a
  // program that writes many lines per loop turn and flushes once a turn.
  void hold_lines() { hold_ = true; }
  // Writes the lines held so far.
  void flush();

 private:
  void put(const std::string &line);
  bool json_;
  bool hold_ = false;
  bool held_ = false;  // lines wait to be written
  uint64_t start_ms_;
};

std::string json_escape(const std::string &s);
std::string endpoint_text(const inaddr &addr, uint16_t port);
std::string protocol_text(int protocol);
// The RFC 6887 name of a result code ("NOT_AUTHORIZED").
const char *result_code_name(int code);

}  // namespace pcpc
