// Arbitrary bytes as what pcpc info and pcpc dump read from others: a
// command reply, a socket or dump file name, the texts printed from them.
// What is printed must hold no control character but line feed and tab,
// and no JSON string may hold a raw control byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply_text.h"

namespace {

void check_printable(const std::string &s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
}

void check_json(const std::string &s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') std::abort();
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  pcpc::Reply reply;
  if (pcpc::parse_reply(bytes, &reply)) {
    if (reply.code < 0 || reply.code > 999 || reply.status.find('\n') != std::string::npos) std::abort();
    for (const auto &line : pcpc::split_lines(reply.text)) {
      if (line.find('\n') != std::string::npos) std::abort();
      check_json(pcpc::json_string(line));
    }
  }
  check_printable(pcpc::printable(bytes));
  check_json(pcpc::json_string(bytes));
  std::string program;
  long number = 0;
  if (pcpc::parse_socket_name(bytes, &program, &number) && (number <= 0 || program.empty())) std::abort();
  if (pcpc::parse_dump_name(bytes, &program, &number) && (number <= 0 || program.empty())) std::abort();
  return 0;
}
