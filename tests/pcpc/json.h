// A small JSON reader for checking the event lines of pcpc and pcpsim.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pcpctest {

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;                           // array
  std::vector<std::pair<std::string, Json>> fields;  // object, in order

  // The member `key` of an object; nullptr when absent or not an object.
  const Json *get(const std::string &key) const;
  bool has(const std::string &key) const { return get(key) != nullptr; }
  // Member texts and numbers; "" / -1 when absent or of another type.
  std::string text(const std::string &key) const;
  double number(const std::string &key) const;
  bool is_null(const std::string &key) const;

  // Exactly one JSON value; nullopt for anything else.
  static std::optional<Json> parse(const std::string &text);
};

}  // namespace pcpctest
