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

void Output::emit(const Event &e) {
  if (json_) {
    std::string line = "{\"t\":";
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", seconds());
    line += t;
    auto str = [&](const char *key, const std::string &v) {
      line += std::string(",\"") + key + "\":\"" + json_escape(v) + "\"";
    };
    auto num_or_null = [&](const char *key, long v) {
      line += std::string(",\"") + key + "\":" + (v < 0 ? std::string("null") : std::to_string(v));
    };
    str("event", e.event);
    str("opcode", e.opcode);
    str("protocol", e.protocol);
    str("internal", e.internal);
    if (!e.remote.empty()) str("remote", e.remote);
    if (e.external.empty())
      line += ",\"external\":null";
    else
      str("external", e.external);
    num_or_null("lifetime", e.lifetime);
    if (e.renew_in >= 0) num_or_null("renew_in", e.renew_in);
    str("state", e.state);
    str("result", e.result);
    if (e.result_code < 0)
      line += ",\"result_code\":null";
    else
      str("result_code", result_code_name(e.result_code));
    if (!e.detail.empty()) str("detail", e.detail);
    line += "}";
    std::printf("%s\n", line.c_str());
  } else {
    std::string line;
    char t[32];
    std::snprintf(t, sizeof t, "[%8.3f] ", seconds());
    line += t;
    line += e.opcode + " " + e.protocol + " " + e.internal;
    if (!e.remote.empty()) line += " -> " + e.remote;
    line += ": " + e.event;
    if (e.event == "active" || e.event == "changed") {
      line += " " + (e.external.empty() ? std::string("?") : e.external);
      if (e.lifetime >= 0) line += ", lifetime " + std::to_string(e.lifetime) + " s";
      if (e.renew_in >= 0) line += ", renewing in " + std::to_string(e.renew_in) + " s";
    } else if (e.event == "error") {
      line += " " + e.result;
      if (e.result_code > 0) line += " (" + std::string(result_code_name(e.result_code)) + ")";
    } else if (e.event == "deleted") {
      line += " (" + e.result + ")";
    }
    if (!e.detail.empty()) line += ", " + e.detail;
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void Output::note(const std::string &text) {
  if (json_) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", seconds());
    std::printf("{\"t\":%s,\"event\":\"note\",\"text\":\"%s\"}\n", t, json_escape(text).c_str());
  } else {
    char t[32];
    std::snprintf(t, sizeof t, "[%8.3f] ", seconds());
    std::printf("%s%s\n", t, text.c_str());
  }
  std::fflush(stdout);
}

}  // namespace pcpc
