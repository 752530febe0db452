// What pcpc info and pcpc dump read from other processes: the names of
// command sockets and dump files, command replies, and the texts they
// print from them, made safe for a terminal and for JSON.
#pragma once

#include <string>
#include <vector>

namespace pcpc {

// "<program>-<pid>.ctl": false for any other name.
bool parse_socket_name(const std::string &file, std::string *program, long *pid);
// "<program>-<thread>.libpcp.txt": false for any other name.
bool parse_dump_name(const std::string &file, std::string *program, long *thread);

// A command reply: the status line "<code> <text>\n", the command's text,
// one NUL byte.
struct Reply {
  int code = -1;
  std::string status;  // the status line's text
  std::string text;    // what follows it, up to the NUL
};
// False until the NUL has arrived, and for a reply without a status line
// (a code of three digits, a blank, the text, a line feed).
bool parse_reply(const std::string &bytes, Reply *out);

// The lines of a text; a last line without a line feed counts, an empty
// text has none.
std::vector<std::string> split_lines(const std::string &text);

// The text with every byte a terminal could take as a command written as
// \xHH: control characters other than line feed and tab, DEL, the C1
// controls and bytes that are not valid UTF-8.
std::string printable(const std::string &text);
// A JSON string literal of the text: invalid UTF-8 becomes U+FFFD, control
// characters are escaped.
std::string json_string(const std::string &text);

}  // namespace pcpc
