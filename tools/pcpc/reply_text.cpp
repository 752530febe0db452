#include "reply_text.h"

#include <cstdio>
#include <cstdlib>

namespace pcpc {
namespace {

// Splits "<stem>-<digits><suffix>".
bool parse_name(const std::string &file, const std::string &suffix, std::string *stem, long *number) {
  if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string base = file.substr(0, file.size() - suffix.size());
  size_t dash = base.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == base.size() || base.size() - dash - 1 > 9) return false;
  long v = 0;
  for (size_t i = dash + 1; i < base.size(); i++) {
    if (base[i] < '0' || base[i] > '9') return false;
    v = v * 10 + (base[i] - '0');
  }
  if (v == 0) return false;
  *stem = base.substr(0, dash);
  *number = v;
  return true;
}

// The length of the valid UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8_length(const std::string &s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

void hex(std::string *out, const char *format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  *out += buf;
}

}  // namespace

bool parse_socket_name(const std::string &file, std::string *program, long *pid) {
  return parse_name(file, ".ctl", program, pid);
}

bool parse_dump_name(const std::string &file, std::string *program, long *thread) {
  return parse_name(file, ".libpcp.txt", program, thread);
}

bool parse_reply(const std::string &bytes, Reply *out) {
  size_t end = bytes.find('\0');
  if (end == std::string::npos) return false;
  size_t nl = bytes.find('\n');
  if (nl == std::string::npos || nl > end || nl < 4) return false;
  for (size_t i = 0; i < 3; i++)
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  if (bytes[3] != ' ') return false;
  out->code = std::atoi(bytes.substr(0, 3).c_str());
  out->status = bytes.substr(4, nl - 4);
  out->text = bytes.substr(nl + 1, end - nl - 1);
  return true;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_length(text, i);
    bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (n == 0 || c1 || (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      size_t bad = c1 ? 2 : 1;
      for (size_t k = 0; k < bad; k++) hex(&out, "\\x%02x", static_cast<unsigned char>(text[i + k]));
      i += bad;
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      out += "\\\\";  // a literal "\x" stays told apart from an escape
      i++;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(&out, "\\u%04x", c);
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace pcpc
