/*
 * Turns JSON text into a tree of values by recursive descent, with one string and one cursor
 * shared by the parsing steps. Each step starts at the cursor and leaves it just past what it
 * consumed, so the order of calls is the grammar. The free function at the end parses one value
 * and accepts only whitespace after it; callers then walk the tree with the index operators.
 */
#pragma once
// A small JSON reader for the manifests that test generators write: objects,
// arrays, strings (with \u escapes, surrogate pairs joined), numbers kept as
// their text and as a double, true, false and null. Throws
// std::runtime_error on malformed input; tests only.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Text/Utf8Convert.h"

namespace MiniJson {

// One node of the tree: kind tells which of the other fields carry meaning, and the rest keep
// their defaults.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string, or a number's text
  std::vector<Value> items;
  std::map<std::string, Value> members;

  bool IsNull() const { return kind == Kind::Null; }
  bool Has(const std::string& key) const { return members.count(key) != 0; }
  // Unlike the map's own operator, a missing key throws instead of inserting, so check optional
  // members with Has first.
  const Value& operator[](const std::string& key) const {
    const auto found = members.find(key);
    if (found == members.end()) throw std::runtime_error("no member " + key);
    return found->second;
  }
  const Value& operator[](size_t index) const { return items.at(index); }
  // A number or a string holding a decimal or 0x-hex integer.
  int64_t Int() const { return static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 0)); }
  // Converts from the text, not the double, so integers above 2^53 keep all their bits. Base 0
  // lets the prefix choose: "0x1F" gives 31.
  uint64_t UInt() const { return std::strtoull(text.c_str(), nullptr, 0); }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  Value Parse() {
    Value value = ParseValue();
    SkipSpace();
    if (at_ != text_.size()) Fail("trailing characters");
    return value;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(at_));
  }
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  // Skips whitespace even when the character does not match and false is returned.
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail("unexpected character");
  }
  bool TakeWord(const char* word) {
    const std::string w(word);
    // At the end of the text compare sees a shorter piece, which is unequal, so no length check is
    // needed.
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  Value ParseValue() {
    SkipSpace();
    if (at_ >= text_.size()) Fail("end of text");
    Value value;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = Value::Kind::Object;
      if (Take('}')) return value;
      do {
        SkipSpace();
        const std::string key = ParseString();
        Expect(':');
        // A repeated key overwrites the earlier member, so the last one wins.
        value.members[key] = ParseValue();
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++at_;
      value.kind = Value::Kind::Array;
      if (Take(']')) return value;
      do value.items.push_back(ParseValue());
      while (Take(','));
      Expect(']');
    } else if (c == '"') {
      value.kind = Value::Kind::String;
      value.text = ParseString();
    } else if (TakeWord("true") || TakeWord("false")) {
      value.kind = Value::Kind::Bool;
      // The cursor is just past the word and both words end in "e"; the letter before it tells
      // "true" (u) from "false" (s).
      value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
    } else if (TakeWord("null")) {
    } else {
      const size_t start = at_;
      while (at_ < text_.size() && std::string("+-0123456789.eE").find(text_[at_]) != std::string::npos) ++at_;
      if (start == at_) Fail("no value");
      value.kind = Value::Kind::Number;
      value.text = text_.substr(start, at_ - start);
      value.number = std::strtod(value.text.c_str(), nullptr);
    }
    return value;
  }

  unsigned Hex4() {
    if (at_ + 4 > text_.size()) Fail("short escape");
    const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16));
    at_ += 4;
    return code;
  }

  // Expects the cursor on the opening quote and skips no whitespace itself, hence the SkipSpace
  // before a key.
  std::string ParseString() {
    if (at_ >= text_.size() || text_[at_] != '"') Fail("no string");
    ++at_;
    std::string out;
    while (true) {
      if (at_ >= text_.size()) Fail("open string");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = text_[at_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          char32_t code = Hex4();
          // Joins a high surrogate with the escape right after it: D83D and DE00 give 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && TakeWord("\\u")) code = 0x10000 + ((code - 0xD800) << 10) + (Hex4() - 0xDC00);
          AppendUtf8(out, code);
          break;
        }
        default: out += e; break;
      }
    }
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& text_;
  size_t at_ = 0;
};

inline Value Parse(const std::string& text) { return Parser(text).Parse(); }

}  // namespace MiniJson
