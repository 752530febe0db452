#include "output.h"

#include <zvrt/zvrt.h>

#include <cstdio>

#include "args.h"

namespace pcpc {

namespace {
constexpr const char *kCodeNames[] = {
    "SUCCESS",       "UNSUPP_VERSION",          "NOT_AUTHORIZED",   "MALFORMED_REQUEST",     "UNSUPP_OPCODE",
    "UNSUPP_OPTION", "MALFORMED_OPTION",        "NETWORK_FAILURE",  "NO_RESOURCES",          "UNSUPP_PROTOCOL",
    "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
}  // namespace

const char *result_code_name(int code) {
  if (code >= 0 && code < static_cast<int>(sizeof kCodeNames / sizeof kCodeNames[0])) return kCodeNames[code];
  return "UNKNOWN";
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string endpoint_text(const inaddr &addr, uint16_t port) {
  std::string a = csock_inaddr2str(&addr, 0);
  if (addr.family == 10) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

std::string protocol_text(int protocol) {
  const char *name = protocol_name(static_cast<uint8_t>(protocol));
  return name ? name : std::to_string(protocol);
}

Output::Output(bool json) : json_(json), start_ms_(zvrt_clock_now_ms()) {}

double Output::seconds() const {
  return static_cast<double>(zvrt_clock_now_ms() - start_ms_) / 1000.0;
}

void Output::put(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  if (hold_)
    held_ = true;
  else
    std::fflush(stdout);
}

void Output::flush() {
  if (!held_) return;
  held_ = false;
  std::fflush(stdout);
}

namespace {

// A JSON object built key by key.
class JsonLine {
 public:
  explicit JsonLine(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "{\"t\":%.3f", t);
    s_ = buf;
  }
  void str(const char *key, const std::string &v) { raw(key, "\"" + json_escape(v) + "\""); }
  void str_or_null(const char *key, const std::string &v) { v.empty() ? raw(key, "null") : str(key, v); }
  void num_or_null(const char *key, long v) { raw(key, v < 0 ? "null" : std::to_string(v)); }
  void boolean(const char *key, bool v) { raw(key, v ? "true" : "false"); }
  std::string done() { return s_ + "}"; }

 private:
  void raw(const char *key, const std::string &v) { s_ += std::string(",\"") + key + "\":" + v; }
  std::string s_;
};

std::string json_line(double t, const Event &e) {
  JsonLine j(t);
  j.str("event", e.event);
  if (!e.program.empty()) {
    j.str("program", e.program);
    j.num_or_null("thread", e.thread);
  }
  j.str("opcode", e.opcode);
  j.str("protocol", e.protocol);
  j.str("internal", e.internal);
  if (!e.remote.empty()) j.str("remote", e.remote);
  j.str_or_null("external", e.external);
  j.num_or_null("lifetime", e.lifetime);
  j.num_or_null("renew_in", e.renew_in);
  j.str("state", e.state);
  j.str("result", e.result);
  j.str_or_null("result_code", e.result_code < 0 ? "" : result_code_name(e.result_code));
  if (e.retrying >= 0) j.boolean("retrying", e.retrying == 1);
  if (!e.detail.empty()) j.str("detail", e.detail);
  return j.done();
}

std::string text_line(double t, const Event &e) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%8.3f] ", t);
  std::string line = stamp;
  if (!e.program.empty()) line += e.program + "[" + std::to_string(e.thread) + "] ";
  line += e.opcode + " " + e.protocol + " " + e.internal;
  if (!e.remote.empty()) line += " -> " + e.remote;
  // A status record is shown by its state, an event by its name.
  const std::string &verb = e.event == "status" ? e.state : e.event;
  line += ": " + verb;
  if (!e.external.empty()) line += " " + e.external;
  if (verb == "active" || verb == "changed") {
    if (e.lifetime >= 0)
      line += std::string(e.program.empty() ? ", lifetime " : ", wanted lifetime ") + std::to_string(e.lifetime) + " s";
    if (e.renew_in >= 0) line += ", renewing in " + std::to_string(e.renew_in) + " s";
  } else if (verb == "error") {
    line += " result \"" + e.result + "\"";
    if (e.result_code >= 0) line += " code " + std::string(result_code_name(e.result_code));
    if (e.retrying >= 0) line += e.retrying ? ", retrying" : ", gave up";
  } else if (verb == "deleted") {
    line += " (" + e.result + ")";
  }
  if (!e.detail.empty()) line += ", " + e.detail;
  return line;
}

}  // namespace

void Output::emit(const Event &e) {
  put(json_ ? json_line(seconds(), e) : text_line(seconds(), e));
}

void Output::note(const std::string &text) {
  if (json_) {
    JsonLine j(seconds());
    j.str("event", "note");
    j.str("text", text);
    put(j.done());
  } else {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f] ", seconds());
    put(stamp + text);
  }
}

}  // namespace pcpc
