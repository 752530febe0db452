#include "json.h"

#include <cstdlib>

namespace pcpctest {
namespace {

class Reader {
 public:
  explicit Reader(const std::string &s) : s_(s) {}

  bool value(Json *out) {
    ws();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"':
        out->type = Json::kString;
        return string(&out->str);
      case 't':
        out->type = Json::kBool;
        out->b = true;
        return word("true");
      case 'f':
        out->type = Json::kBool;
        return word("false");
      case 'n':
        return word("null");
      default:
        return number(out);
    }
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(const char *w) {
    std::string t(w);
    if (s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }
  bool number(Json *out) {
    const char *start = s_.c_str() + i_;
    char *end = nullptr;
    out->num = std::strtod(start, &end);
    if (end == start) return false;
    out->type = Json::kNumber;
    i_ += static_cast<size_t>(end - start);
    return true;
  }
  bool string(std::string *out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned long cp = std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16);
          i_ += 4;
          *out += cp < 0x80 ? static_cast<char>(cp) : '?';  // enough for checks
          break;
        }
        default:
          *out += e;  // \" \\ \/
      }
    }
    return false;
  }
  bool array(Json *out) {
    out->type = Json::kArray;
    ++i_;
    if (eat(']')) return true;
    do {
      Json v;
      if (!value(&v)) return false;
      out->items.push_back(std::move(v));
    } while (eat(','));
    return eat(']');
  }
  bool object(Json *out) {
    out->type = Json::kObject;
    ++i_;
    if (eat('}')) return true;
    do {
      ws();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(&key) || !eat(':')) return false;
      Json v;
      if (!value(&v)) return false;
      out->fields.emplace_back(std::move(key), std::move(v));
    } while (eat(','));
    return eat('}');
  }

  const std::string &s_;
  size_t i_ = 0;
};

}  // namespace

const Json *Json::get(const std::string &key) const {
  for (const auto &f : fields)
    if (f.first == key) return &f.second;
  return nullptr;
}

std::string Json::text(const std::string &key) const {
  const Json *v = get(key);
  return v && v->type == kString ? v->str : "";
}

double Json::number(const std::string &key) const {
  const Json *v = get(key);
  return v && v->type == kNumber ? v->num : -1;
}

bool Json::is_null(const std::string &key) const {
  const Json *v = get(key);
  return v && v->type == kNull;
}

std::optional<Json> Json::parse(const std::string &text) {
  Reader r(text);
  Json out;
  if (!r.value(&out) || !r.at_end()) return std::nullopt;
  return out;
}

}  // namespace pcpctest
