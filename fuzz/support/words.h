// What the command line fuzz targets share: the input read as the words
// of a command line, and the report of a broken check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zvfuzz {

// The input as the words after `program`, separated by NUL bytes (a word
// after the last NUL too), 64 words at most with the program's own.
inline std::vector<std::string> command_words(const char *program, const uint8_t *data, size_t size) {
  std::vector<std::string> words{program};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; i++) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (words.size() < 64 && (size == 0 || data[size - 1] != 0)) words.push_back(word);
  return words;
}

[[noreturn]] inline void fail(const char *target, const char *what, const std::string &detail) {
  std::fprintf(stderr, "%s: %s: %s\n", target, what, detail.c_str());
  std::abort();
}

}  // namespace zvfuzz
