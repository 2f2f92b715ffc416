// Attributes and typed values of TPXMLNode, and the text forms in which the
// store writes and reads typed values. Numbers are written and read in the C
// locale, whatever the user's locale.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "Common/Runtime/TPException.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLLocks.h"
#include "Common/Xml/TPXMLNode.h"

namespace Common {

// Keeps a node's attributes and converts attribute texts and child values to and from typed
// values. An attribute is one string, its name directly followed by its UTF-8 value, with
// nameLength marking the split; a null attributes_ stands for no attributes. Typed getters fetch
// the text through GetAttribute or ReadChildValue and parse it with the helpers at the top, while
// typed setters format first and end in InternalSetAttribute or SetTypedValue. List access goes
// through the owner's node lock, shared for reading and exclusive for changes, and a change marks
// the owner modified. Callers that already hold the lock say so through lockHeld.
const std::string XMLNoDefaultString;
// The setters recognise these constants by address, not by value, so they must be passed on by
// reference. SetValueInt(name, 0, XMLNoDefaultInt) writes the child, whereas a literal 0 as the
// default is another object and counts as a real default equal to the value.
const bool XMLNoDefaultBool = false;
const int32_t XMLNoDefaultInt = 0;
const double XMLNoDefaultDouble = 0.0;

namespace {

constexpr char kTrueText[] = "true";
constexpr char kFalseText[] = "false";
constexpr char kZeroDoubleText[] = "0.0";
constexpr int kDoubleDigits = 15;   // "%.15g"
constexpr size_t kHex32Length = 8;  // the only length a 32-bit hexadecimal attribute may have

// ---- Writing ----

std::string BoolText(bool value) { return value ? kTrueText : kFalseText; }

// Sixteen lower-case digits without a prefix, plus the terminator, fill the 17 bytes: 255 gives
// "00000000000000ff", and a negative value appears as its two's complement. ReadHex64 supplies the
// missing "0x" when reading.
std::string Hex64Text(int64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%16.16llx", static_cast<unsigned long long>(value));
  return text;
}

// "%.15g" in the C locale; "0.0" should the formatting fail.
std::string DoubleText(double value) {
  char text[32];
  // Fifteen digits do not tell all doubles apart: 0.1 + 0.2 is written as "0.3" and reads back as
  // 0.3, a slightly different number.
  const auto result = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::general, kDoubleDigits);
  if (result.ec != std::errc()) return kZeroDoubleText;
  // to_chars writes no terminator, so the end has to come from result.ptr.
  return std::string(text, result.ptr);
}

// ---- Reading ----

// The bool rule: "true", or any case of it, or "1"; everything else is false.
bool ReadBool(const std::string& text) {
  if (text == kTrueText) return true;
  if (text == kFalseText) return false;
  if (text == "1") return true;
  // sizeof counts the terminator, hence the minus one. The equal length also keeps the loop below
  // within kTrueText.
  if (text.size() != sizeof kTrueText - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Folding only A to Z by hand keeps the result independent of the locale.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != kTrueText[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The class library's integer conversion for `bits` (32 or 64): leading
// spaces, an optional sign, then decimal digits in the signed range, or after
// "$", "0x" or "0X" hexadecimal digits of either case that fit in `bits`
// (taken as the two's complement). At least one digit; nothing may follow.
std::optional<int64_t> ReadInteger(std::string_view text, int bits) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  bool hex = false;
  if (at < text.size() && text[at] == '$') {
    hex = true;
    at += 1;
  } else if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
    hex = true;
    at += 2;
  }
  // Refuses texts without a digit: empty, only spaces, a lone sign, or a bare "$" or "0x".
  if (at == text.size()) return std::nullopt;
  // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined.
  const uint64_t unsignedLimit = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  const uint64_t positiveLimit = unsignedLimit >> 1;
  // For 32 bits, decimals reach 2147483647, or 2147483648 after a minus, while hexadecimal may use
  // all the bits: "$FFFFFFFF" is accepted and becomes -1.
  const uint64_t limit = hex ? unsignedLimit : positiveLimit + (negative ? 1 : 0);
  const uint64_t base = hex ? 16 : 10;
  uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    const int digit = hex ? HexDigit(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (digit < 0) return std::nullopt;
    // Tests before multiplying, so magnitude cannot wrap. With the limit 2147483647 and 214748364
    // read so far, a next digit 7 gives the bound 214748364 and passes; a digit 8 gives 214748363
    // and fails.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  // Negating in unsigned arithmetic also works for the lowest value, whose magnitude has no
  // positive signed counterpart.
  if (negative) magnitude = ~magnitude + 1;
  // Two's complement of `bits` bits, sign-extended.
  if (bits == 32) return static_cast<int32_t>(static_cast<uint32_t>(magnitude));
  return static_cast<int64_t>(magnitude);
}

// A failed reading and a text that really holds the failure value give the same result here; use
// ReadInteger where the difference matters.
int64_t ReadInteger64(std::string_view text, int64_t failure) { return ReadInteger(text, 64).value_or(failure); }

// Hexadecimal reading: a text whose second character is a lower-case "x" (and
// that is longer than 2) is converted as it is, any other after a prepended "0x".
bool HasHexPrefix(const std::string& text) { return text.size() > 2 && text[1] == 'x'; }

// "10" becomes "0x10" and gives 16. "0X10" and "$10" fail, because the prepended "0x" makes their
// own prefix an invalid digit; so does a sign or a leading space.
int64_t ReadHex64(const std::string& text, int64_t failure) {
  return ReadInteger64(HasHexPrefix(text) ? text : "0x" + text, failure);
}

locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process; initialising a function's
  // static is thread-safe.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The first "," becomes "."; then the longest number after leading white space
// is read ("%lg" or "%g"), anything after it ignored.
template <typename T>
std::optional<T> ReadFloating(std::string text, T (*scan)(const char*, char**, locale_t)) {
  // Only the first comma is replaced: "2,5 mm" gives 2.5, but "1,234.5" turns into "1.234.5" and
  // gives 1.234.
  const size_t comma = text.find(',');
  if (comma != std::string::npos) text[comma] = '.';
  char* end = nullptr;
  const T value = scan(text.c_str(), &end, CLocale());
  // The scan leaves end at the start when it finds no number, which is how an unreadable text
  // differs from a real zero. A number too large still counts as read and yields infinity.
  if (end == text.c_str()) return std::nullopt;
  return value;
}

std::optional<double> ReadDouble(std::string text) { return ReadFloating(std::move(text), &strtod_l); }

// A typed attribute: false (output unchanged) when the attribute is missing or
// its text cannot be read; nothing is thrown.
template <typename T, typename Read>
bool ReadAttributeAs(TPXMLNode& node, const char* name, T& value, Read read) {
  try {
    std::string text;
    if (!node.GetAttribute(name, text)) return false;
    const auto parsed = read(text);
    if (!parsed) return false;
    // The cast must not lose integer digits, so each integer reader has to check the range of T
    // beforehand.
    value = static_cast<T>(*parsed);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- Attribute list ----

TPXMLAttrList::iterator TPXMLNode::FindAttributeCell(std::string_view name) {
  // Needs a non-null attributes_ and the node lock held by the caller. The first match wins, which
  // matters because the document reader adds attributes without looking for duplicates.
  return std::find_if(attributes_->begin(), attributes_->end(), [name](const SPXMLAttr& attribute) {
    // The length has to match as well, since name and value touch: "a" with value "bc" and "ab"
    // with value "c" are both stored as "abc".
    return attribute.nameLength == static_cast<int32_t>(name.size()) &&
           std::string_view(attribute.text).substr(0, name.size()) == name;
  });
}

TPXMLAttrList::iterator TPXMLNode::AttributeAt(int32_t index) {
  // A negative or too large index gives end(), which callers must test before using the cell.
  if (index < 0 || index >= static_cast<int32_t>(attributes_->size())) return attributes_->end();
  return std::next(attributes_->begin(), index);
}

bool TPXMLNode::FindAttribute(const char* name) {
  return GuardCall("TPXMLNode::FindAttribute", false, [&] {
    TPXMLSharedEntry entry(owner_->NodeLock());
    return attributes_ && FindAttributeCell(NameOf(name)) != attributes_->end();
  });
}

bool TPXMLNode::GetAttribute(const char* name, std::string& value) {
  return GuardCall("TPXMLNode::GetAttribute", false, [&] {
    TPXMLSharedEntry entry(owner_->NodeLock());
    if (!attributes_) return false;
    const auto cell = FindAttributeCell(NameOf(name));
    if (cell == attributes_->end()) return false;
    // The value starts right after the name. When the attribute is missing, the returns above
    // leave the caller's string as it was.
    value = Utf8ToAnsi(cell->text.data() + cell->nameLength, cell->text.size() - cell->nameLength);
    return true;
  });
}

bool TPXMLNode::InternalSetAttribute(const char* name, const std::string& value, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalSetAttribute", false, [&] {
    // Converting before the lock is taken keeps the exclusive section down to the list change
    // itself.
    const std::string utf8 = AnsiStringToUtf8(value);
    // A view into utf8, which must therefore live until the text has been appended.
    const std::string_view cut = CutAtNul(utf8);
    const std::string_view wanted = NameOf(name);
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    if (!attributes_) attributes_ = std::make_unique<TPXMLAttrList>();
    const auto cell = FindAttributeCell(wanted);
    if (cell == attributes_->end()) {
      std::string text(wanted);
      text += cut;
      attributes_->push_back({std::move(text), static_cast<int32_t>(wanted.size())});
    } else {
      // Cutting back to the name and appending the new value keeps the attribute's place in the
      // list and its nameLength.
      cell->text.resize(cell->nameLength);
      cell->text += cut;
    }
    owner_->MarkModified();
    return true;
  });
}

// Later attributes move down by one after a deletion, so a loop that deletes by index should run
// from the last to the first.
bool TPXMLNode::InternalDelAttribute(int32_t index, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalDelAttribute", false, [&] {
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    if (!attributes_) return false;
    const auto cell = AttributeAt(index);
    if (cell == attributes_->end()) return false;
    attributes_->erase(cell);
    // Returns to the null state that stands for no attributes.
    if (attributes_->empty()) attributes_.reset();
    owner_->MarkModified();
    return true;
  });
}

// The count holds only while the lock does. To walk the attributes by index, hold the lock over
// the whole loop and pass lockHeld as true.
int32_t TPXMLNode::InternalGetAttributeCount(bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetAttributeCount", 0, [&] {
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    return attributes_ ? static_cast<int32_t>(attributes_->size()) : 0;
  });
}

std::string TPXMLNode::InternalGetAttributeName(int32_t index, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetAttributeName", std::string(), [&] {
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    if (!attributes_) return std::string();
    const auto cell = AttributeAt(index);
    return cell == attributes_->end() ? std::string() : cell->text.substr(0, cell->nameLength);
  });
}

// An index out of range and an attribute with an empty value both give an empty string; compare
// with the count to tell them apart.
std::string TPXMLNode::InternalGetAttributeValue(int32_t index, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetAttributeValue", std::string(), [&] {
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    if (!attributes_) return std::string();
    const auto cell = AttributeAt(index);
    if (cell == attributes_->end()) return std::string();
    return Utf8ToAnsi(cell->text.data() + cell->nameLength, cell->text.size() - cell->nameLength);
  });
}

// ---- Typed attributes ----

bool TPXMLNode::GetAttributeBool(const char* name, bool& value) {
  std::string text;
  if (!GetAttribute(name, text)) return false;
  // Any text counts as readable: "yes" sets value to false and still returns true.
  value = ReadBool(text);
  return true;
}

bool TPXMLNode::GetAttributeInt(const char* name, int32_t& value) {
  return ReadAttributeAs(*this, name, value, [](const std::string& text) { return ReadInteger(text, 32); });
}

bool TPXMLNode::GetAttributeUInt(const char* name, uint32_t& value) {
  return ReadAttributeAs(*this, name, value, [](const std::string& text) {
    // Reading 64 bits first lets decimals above the signed 32-bit range through, such as
    // "3000000000", while "-1" and "4294967296" fail the check below.
    const auto read = ReadInteger(text, 64);
    return read && *read >= 0 && *read <= int64_t{UINT32_MAX} ? read : std::nullopt;
  });
}

bool TPXMLNode::GetAttributeInt64(const char* name, int64_t& value) {
  return ReadAttributeAs(*this, name, value, [](const std::string& text) { return ReadInteger(text, 64); });
}

bool TPXMLNode::GetAttributeHex64(const char* name, int64_t& value) {
  constexpr int64_t kFailure = -1;
  std::string text;
  if (!GetAttribute(name, text)) return false;
  // An attribute that is present but empty counts as zero and as success.
  if (text.empty()) {
    value = 0;
    return true;
  }
  value = ReadHex64(text, kFailure);
  // On failure a prefixed text leaves -1 in value, one without the prefix leaves 0; a missing
  // attribute leaves value alone.
  if (HasHexPrefix(text)) return value != kFailure;
  if (value != kFailure) return true;
  value = 0;
  return false;
}

bool TPXMLNode::GetAttributeHex32(const char* name, uint32_t& value) {
  constexpr int64_t kFailure = -1;
  std::string text;
  // A missing attribute or a wrong length leaves value alone, unlike eight characters that are not
  // hexadecimal, which set it to 0.
  if (!GetAttribute(name, text) || text.size() != kHex32Length) return false;
  const int64_t read = ReadInteger("0x" + text, 32).value_or(kFailure);
  if (read == kFailure) {
    value = 0;
    return false;
  }
  // ReadInteger sign-extends 32-bit results, and the cast undoes that: "80000000" is read as
  // -2147483648 and becomes 2147483648.
  value = static_cast<uint32_t>(read);
  return true;
}

bool TPXMLNode::GetAttributeDouble(const char* name, double& value) {
  return ReadAttributeAs(*this, name, value, [](const std::string& text) { return ReadDouble(text); });
}

bool TPXMLNode::GetAttributeFloat(const char* name, float& value) {
  // Scanning straight to float rounds once, where going through double could round twice.
  return ReadAttributeAs(*this, name, value,
                         [](const std::string& text) { return ReadFloating(text, &strtof_l); });
}

bool TPXMLNode::GetAttributeTime(const char* name, TPUTCTime& value) {
  std::string text;
  // Parsing into a copy keeps a failed FromString from leaving a half-changed time in value.
  TPUTCTime read = value;
  if (GetAttribute(name, text) && read.FromString(text)) {
    value = read;
    return true;
  }
  // The time proper becomes the zero duration; the display word stays.
  const TPUTCTime zero = TPUTCTime::ZeroTime();
  value.count = zero.count;
  value.zone = zero.zone;
  value.daylight = zero.daylight;
  value.reserved = zero.reserved;
  value.flags = zero.flags;
  return false;
}

bool TPXMLNode::SetAttributeBool(const char* name, bool value) {
  return InternalSetAttribute(name, BoolText(value), false);
}

bool TPXMLNode::SetAttributeInt(const char* name, int32_t value) {
  return InternalSetAttribute(name, std::to_string(value), false);
}

bool TPXMLNode::SetAttributeHex64(const char* name, const int64_t& value) {
  return InternalSetAttribute(name, Hex64Text(value), false);
}

bool TPXMLNode::SetAttributeTime(const char* name, const TPUTCTime& value) {
  return InternalSetAttribute(name, value.Format(TPUTCTime::StyleISO), false);
}

// ---- Typed values ----

int64_t TPXMLNode::GetMyValueHex64() { return ReadHex64(GetMyValue(), 0); }

double TPXMLNode::GetMyValueDouble() { return ReadDouble(GetMyValue()).value_or(0.0); }

// Returns false only when there is no such child. An empty child counts as present, so the getters
// below do not create a second one.
bool TPXMLNode::ReadChildValue(const char* name, std::string& value) {
  TPXMLNode* child = GetChild(name);
  if (!child) return false;
  value = child->GetMyValue();
  return true;
}

bool TPXMLNode::GetValueBool(const char* name, bool defaultValue, bool create) {
  std::string text;
  // An existing child decides even when its text is no bool: "abc" gives false although
  // defaultValue may be true.
  if (ReadChildValue(name, text)) return ReadBool(text);
  if (create) NewChild(name, BoolText(defaultValue).c_str());
  return defaultValue;
}

int32_t TPXMLNode::GetValueInt(const char* name, int32_t defaultValue, bool create) {
  std::string text;
  // Unreadable text in an existing child yields the default, but the child keeps its text even
  // with create set.
  if (ReadChildValue(name, text)) return static_cast<int32_t>(ReadInteger(text, 32).value_or(defaultValue));
  if (create) NewChild(name, std::to_string(defaultValue).c_str());
  return defaultValue;
}

int64_t TPXMLNode::GetValueInt64(const char* name, int64_t defaultValue, bool create) {
  std::string text;
  if (ReadChildValue(name, text)) return ReadInteger64(text, defaultValue);
  if (create) NewChild(name, std::to_string(defaultValue).c_str());
  return defaultValue;
}

int64_t TPXMLNode::GetValueHex64(const char* name, const int64_t& defaultValue, bool create) {
  std::string text;
  if (ReadChildValue(name, text)) return ReadHex64(text, defaultValue);
  if (create) NewChild(name, Hex64Text(defaultValue).c_str());
  return defaultValue;
}

double TPXMLNode::GetValueDouble(const char* name, const double& defaultValue, bool create) {
  std::string text;
  if (ReadChildValue(name, text)) return ReadDouble(std::move(text)).value_or(defaultValue);
  // The new child gets the default rounded to 15 digits, while the caller receives it in full.
  if (create) NewChild(name, DoubleText(defaultValue).c_str());
  return defaultValue;
}

std::string TPXMLNode::GetValueString(const char* name, const char* defaultValue, bool create) {
  std::string text;
  if (ReadChildValue(name, text)) return text;
  // A null default is treated as an empty string, since building a std::string from null is
  // undefined.
  const std::string fallback = defaultValue ? defaultValue : "";
  // NewChild is given UTF-8 here, while the caller gets the unconverted text; the other getters
  // pass plain ASCII, which needs no conversion.
  if (create) NewChild(name, AnsiStringToUtf8(fallback).c_str());
  return fallback;
}

TPXMLNode* TPXMLNode::SetValue(const char* name, const std::string& value, const std::string& defaultValue) {
  return GuardCall("TPXMLNode::SetValue", nullptr, [&]() -> TPXMLNode* {
    // Held over both finding and writing the child. SetTypedValue enters the lock again on the
    // same thread, so this relies on the lock allowing re-entry.
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    const bool equalsDefault = &defaultValue != &XMLNoDefaultString && value == defaultValue;
    return SetTypedValue(name, value, equalsDefault);
  });
}

// A value equal to its default only updates an existing child; otherwise the
// child is found or created. Each step locks by itself.
TPXMLNode* TPXMLNode::SetTypedValue(const char* name, const std::string& text, bool equalsDefault) {
  TPXMLNode* child = GetChild(name, !equalsDefault);
  // Null is also the normal result when the value equals its default and no child exists.
  // SetValueInt(name, 80, 80) creates nothing, but changes an existing "81" to "80".
  if (!child) return nullptr;
  child->InternalSetMyValue(text, false);
  return child;
}

TPXMLNode* TPXMLNode::SetValueBool(const char* name, bool value, const bool& defaultValue) {
  return SetTypedValue(name, BoolText(value), &defaultValue != &XMLNoDefaultBool && value == defaultValue);
}

TPXMLNode* TPXMLNode::SetValueInt(const char* name, int32_t value, const int32_t& defaultValue) {
  return SetTypedValue(name, std::to_string(value), &defaultValue != &XMLNoDefaultInt && value == defaultValue);
}

TPXMLNode* TPXMLNode::SetValueDouble(const char* name, const double& value, const double& defaultValue) {
  // The numbers are compared, not their texts: 0.1 + 0.2 against a default of 0.3 counts as
  // different and creates the child, although both are written as "0.3".
  return SetTypedValue(name, DoubleText(value), &defaultValue != &XMLNoDefaultDouble && value == defaultValue);
}

}  // namespace Common
