/*
 * Builds an XML document as text in one memory buffer and hands it to a caller-supplied sink in
 * large chunks. Start leaves its tag unfinished so that attributes can still be added; the next
 * child, a non-empty text or End decides how the tag is completed. A stack of names supplies the
 * closing tags, so calls have to nest, and Finish has to come last or the tail of the buffer never
 * reaches the sink.
 */
#include "TdmWriter/TdmXml.h"

#include <charconv>
#include <cmath>

namespace TdmWriter {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr size_t kFlushBytes = 1 << 20;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at `text[pos]` with its code point, or the length of
// its maximal ill-formed subpart (at least 1) with code point -1.
std::pair<size_t, int32_t> DecodeOne(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, lead};
  size_t length;
  int32_t code;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2; code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // E2 82 AC, for example, starts with 0x2 here, then becomes 0x82 and finally 0x20AC in the
    // loop below.
    length = 3; code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4; code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // not above U+10FFFF
  } else {
    return {1, -1};
  }
  for (size_t i = 1; i < length; ++i) {
    // Input cut off inside a sequence: a final E2 82 returns {2, -1} and so costs one U+FFFD, not
    // two.
    if (pos + i >= text.size()) return {i, -1};
    const unsigned char next = byte(pos + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : IsContinuation(next);
    if (!fits) return {i, -1};
    code = (code << 6) | (next & 0x3F);
  }
  return {length, code};
}

bool XmlAllows(int32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  return code != 0xFFFE && code != 0xFFFF;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [length, code] = DecodeOne(text, pos);
    if (code < 0 || !XmlAllows(code)) {
      out += kReplacement;
    } else {
      switch (code) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Written raw, these would be normalised by a parser: TAB and LF become spaces in
        // attribute values, and CR becomes LF in content.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(text.substr(pos, length));
      }
    }
    pos += length;
  }
}

std::string DoubleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so the
  // result's error code needs no check.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void TdmXmlWriter::Declaration() {
  buffer_ += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
}

void TdmXmlWriter::CloseStartTag() {
  if (!startTagOpen_) return;
  buffer_ += '>';
  startTagOpen_ = false;
}

void TdmXmlWriter::Start(std::string_view name) {
  if (startTagOpen_) {
    CloseStartTag();
    buffer_ += '\n';
  }
  buffer_ += '<';
  buffer_ += name;
  open_.emplace_back(name);
  startTagOpen_ = true;
}

void TdmXmlWriter::Attribute(std::string_view name, std::string_view value) {
  buffer_ += ' ';
  buffer_ += name;
  buffer_ += "=\"";
  AppendEscaped(buffer_, value);
  buffer_ += '"';
}

void TdmXmlWriter::Text(std::string_view text) {
  // Leaves the start tag open, which is how End can still write the self-closing form.
  if (text.empty()) return;
  CloseStartTag();
  AppendEscaped(buffer_, text);
  MaybeFlush();
}

void TdmXmlWriter::End() {
  if (startTagOpen_) {
    buffer_ += "/>\n";
    startTagOpen_ = false;
  } else {
    buffer_ += "</";
    buffer_ += open_.back();
    buffer_ += ">\n";
  }
  open_.pop_back();
  MaybeFlush();
}

void TdmXmlWriter::Element(std::string_view name, std::string_view text) {
  Start(name);
  Text(text);
  End();
}

void TdmXmlWriter::Finish() {
  // Runs even with an empty buffer and closes no elements: End must have been called for each one
  // first.
  flush_(buffer_);
  buffer_.clear();
}

void TdmXmlWriter::MaybeFlush() {
  if (buffer_.size() < kFlushBytes) return;
  // The sink has to use the view before it returns, because the buffer behind it is cleared next.
  flush_(buffer_);
  buffer_.clear();
}

}  // namespace TdmWriter
