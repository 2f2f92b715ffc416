// Reading a settings document: the prolog in front of the document element and
// each element with its attributes, value and children. The whole document is
// in memory (within the size limit), the cursor moves over it, and elements
// nest no deeper than the depth limit.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"
#include "Common/Text/StringUtils.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Common/Xml/XMLText.h"

namespace Common {

namespace {

constexpr size_t kPrologProbeBytes = 6;     // "<?" must start within them (offsets 0 to 4)
constexpr size_t kQuoteScanWindow = 65536;  // bytes examined for single-quoted attributes
constexpr std::string_view kEncodingKey = "ENCODING";
constexpr std::string_view kLatin1Name = "ISO-8859-1";
constexpr std::string_view kUtf8Name = "UTF-8";
constexpr std::string_view kCommentStart = "<!--";
constexpr unsigned char kFirstPrintable = 0x20;

// A parser message whose one "%s" is an element's name, its control bytes escaped: the name
// comes from a damaged file and the message may go to a terminal.
std::string ParserError(const char* format, std::string_view name) {
  const std::string text = EscapeControls(name);
  const int size = std::snprintf(nullptr, 0, format, text.c_str());
  std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  std::snprintf(message.data(), message.size() + 1, format, text.c_str());
  return message;
}

// What is wrong with a start tag, alone for the document element and with
// the parent's name for the others.
struct SPStartTagError {
  const char* alone;
  const char* withParent;
};
constexpr SPStartTagError kMissingTagEnd{"XML Parser Error: Missing '>'", "XML Parser Error: Missing '>', parent: %s"};
constexpr SPStartTagError kMissingTagStart{"XML Parser Error: Missing '<'", "XML Parser Error: Missing '<', parent %s"};
constexpr SPStartTagError kInvalidName{"XML Parser Error: Invalid element name",
                                       "XML Parser Error: Invalid element name, parent: %s"};

std::string StartTagError(const SPStartTagError& error, const TPXMLNode* parent, std::string_view parentName) {
  return parent ? ParserError(error.withParent, parentName) : std::string(error.alone);
}

// Whether the document's attribute values are in apostrophes: some "='" opens
// a value inside a start tag (before the next end tag) in which no double
// quote does.
bool UsesSingleQuotes(std::string_view window) {
  for (size_t hit = window.find("='"); hit != std::string_view::npos; hit = window.find("='", hit + 1)) {
    const size_t after = hit + 2;
    const size_t tagEnd = window.find('>', after);
    const size_t nextEndTag = window.find("</", after);
    if (tagEnd == std::string_view::npos || nextEndTag == std::string_view::npos || tagEnd > nextEndTag) continue;
    const size_t doubleQuote = window.find('"', after);
    if (doubleQuote == std::string_view::npos || tagEnd < doubleQuote) return true;
    const size_t apostrophe = window.find('\'', doubleQuote + 1);
    if (apostrophe != std::string_view::npos && apostrophe < tagEnd) return true;
  }
  return false;
}

// The encoding a prolog token names: false, with the name as written in `unknown`, for a name
// other than ISO-8859-1 and UTF-8; no name (or no complete quoted one) keeps `utf8` as it is.
bool ReadEncoding(std::string_view token, char quote, bool& utf8, std::string& unknown) {
  std::string upper(token);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  const size_t key = upper.find(kEncodingKey);
  if (key == std::string::npos) return true;
  const size_t open = upper.find(quote, key + kEncodingKey.size());
  if (open == std::string::npos) return true;
  const size_t close = upper.find(quote, open + 1);
  if (close == std::string::npos) return true;
  const std::string_view name = std::string_view(upper).substr(open + 1, close - open - 1);
  if (name == kLatin1Name) {
    utf8 = false;
    return true;
  }
  if (name == kUtf8Name) {
    utf8 = true;
    return true;
  }
  unknown = token.substr(open + 1, close - open - 1);
  return false;
}

// Whether the document begins as UTF-16 does: with its byte order mark, or with "<" and a zero
// byte in either order.
bool LooksLikeUtf16(std::string_view document) {
  const std::string_view start = document.substr(0, 2);
  return start == "\xFF\xFE" || start == "\xFE\xFF" || start == std::string_view("<\0", 2) ||
         start == std::string_view("\0<", 2);
}

// A value or attribute value as stored: up to its first NUL byte (stored
// texts hold none, as a reference to 0 ends them too), UTF-8 (8-bit documents
// are converted with the Windows-1252 table), then unescaped.
std::string StoredText(std::string_view raw, bool utf8) {
  raw = raw.substr(0, raw.find('\0'));
  std::string text = utf8 ? std::string(raw) : Cp1252ToUtf8(raw);
  if (text.find('&') == std::string::npos) return text;
  return UnescapeXmlText(text.data(), text.size(), true);
}

// Whether an element of this name, once written, reads back the same: a name
// is not empty, does not end in "/" (it would end the start tag of an empty
// element) and holds no "='" (it would switch the reading of attribute values
// to apostrophes).
bool IsWritableName(std::string_view name) {
  return !name.empty() && name.back() != '/' && name.find("='") == std::string_view::npos;
}

// Layout between tags: bytes up to 32 with at least one below 32.
bool IsLayoutOnly(std::string_view text) {
  bool control = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > kFirstPrintable) return false;
    control = control || byte < kFirstPrintable;
  }
  return control;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsXmlBlank(text[at])) ++at;
  return at;
}

}  // namespace

// ---- The document ----

bool TPXMLConfig::ReadUntil(char terminator) {
  token_ = {};
  if (cursor_ >= ioBuffer_.size()) return false;
  const size_t found = ioBuffer_.find(terminator, cursor_);
  const size_t end = found == std::string::npos ? ioBuffer_.size() : found;
  token_ = std::string_view(ioBuffer_).substr(cursor_, end - cursor_);
  cursor_ = end;
  return found != std::string::npos;
}

// Steps over the prolog, processing instructions, document types and comments
// in front of the document element, leaving the cursor on its "<". Without a
// prolog only complete comments and document types are skipped, anything
// else is left to the element reader (which reports what is wrong with it),
// and attribute values stay in double quotes.
bool TPXMLConfig::SkipPrologue(bool prolog, bool& utf8, bool& singleQuote) {
  singleQuote = prolog && UsesSingleQuotes(std::string_view(ioBuffer_).substr(0, kQuoteScanWindow));
  while (true) {
    const size_t before = cursor_;
    if (!ReadUntil('<')) {
      cursor_ = before;
      if (prolog) ReportReadError("XML Parser Error: No document element after the prolog");
      return !prolog;
    }
    const size_t tagStart = cursor_++;
    const bool ended = ReadUntil('>');
    const bool complete = ended && !token_.empty();
    const bool skipped = complete && (token_[0] == '!' || (prolog && token_[0] == '?'));
    if (!skipped) {
      cursor_ = tagStart;
      // A processing instruction is no document element: behind the prolog
      // that the writer puts in front, it would be skipped.
      const bool instruction = !token_.empty() && token_[0] == '?';
      if (instruction) {
        ReportReadError(complete ? "XML Parser Error: A processing instruction where the document element should be"
                                 : "XML Parser Error: Missing '>', reading the prolog");
      } else if (prolog && !complete) {
        ReportReadError(ended ? "XML Parser Error: Invalid element name" : "XML Parser Error: Missing '>'");
      }
      return (complete || !prolog) && !instruction;
    }
    std::string unknown;
    if (prolog && !ReadEncoding(token_, singleQuote ? '\'' : '"', utf8, unknown)) {
      ReportReadError("XML Parser Error: Encoding '" + EscapeControls(unknown) +
                      "' is not read (only UTF-8 and ISO-8859-1 are)");
      return false;
    }
    ++cursor_;
  }
}

TPXMLReadOutcome TPXMLConfig::ReadDocument(TPXMLNode* target) {
  cursor_ = 0;
  depth_ = 1;
  readOutcome_ = TPXMLReadOutcome::Damaged;
  bool utf8 = true;
  bool singleQuote = false;
  const bool prolog = std::string_view(ioBuffer_).substr(0, kPrologProbeBytes).find("<?") != std::string_view::npos;
  bool found = false;
  if (LooksLikeUtf16(ioBuffer_)) {
    ReportReadError("XML Parser Error: The document is in UTF-16 (only UTF-8 and ISO-8859-1 are read)");
  } else if (!prolog && prologRequired_) {
    ReportReadError("XML Parser Error: Missing the prolog '<?' at the start");
  } else {
    found = SkipPrologue(prolog, utf8, singleQuote);
  }
  target->InternalClear(true);
  if (found && target->LoadFromStream(utf8, singleQuote ? '\'' : '"')) return TPXMLReadOutcome::Read;
  target->InternalClear(true);
  return readOutcome_;
}

// ---- One element ----

bool TPXMLNode::LoadFromStream(bool utf8, char quote) {
  bool thrown = true;
  const bool read = GuardCall("TPXMLNode::LoadFromStream", false, [&] {
    const bool element = ReadElement(utf8, quote);
    thrown = false;
    return element;
  });
  // An exception (out of memory among them) says nothing about the document.
  if (thrown) owner_->readOutcome_ = TPXMLReadOutcome::Unreadable;
  return read;
}

bool TPXMLNode::ReadElement(bool utf8, char quote) {
  TPXMLConfig& io = *owner_;
  owner_->MarkModified();
  attributes_.reset();
  if (io.depth_ > GetXMLReadLimits().maxDepth) {
    io.ReportReadError("XML Parser Error: Elements nested deeper than " + std::to_string(GetXMLReadLimits().maxDepth) +
                       " levels");
    io.readOutcome_ = TPXMLReadOutcome::Refused;
    return false;
  }
  const std::string_view parentName = parent_ ? parent_->Name() : std::string_view();
  if (!io.ReadUntil('>') || io.token_.size() < 2) {
    io.ReportReadError(StartTagError(kMissingTagEnd, parent_, parentName));
    return false;
  }
  const std::string_view tag = io.token_;
  const bool selfClosing = tag.back() == '/';
  const size_t open = tag.find('<');
  if (open == std::string_view::npos) {
    io.ReportReadError(StartTagError(kMissingTagStart, parent_, parentName));
    return false;
  }
  const size_t nameStart = open + 1;
  const size_t nameEnd = std::max(nameStart, selfClosing ? tag.size() - 1 : tag.size());
  const size_t blank = FindBlank(tag.data(), tag.size(), nameStart);
  const std::string_view name = tag.substr(nameStart, (blank ? blank - 1 : nameEnd) - nameStart);
  if (!IsWritableName(name)) {
    io.ReportReadError(StartTagError(kInvalidName, parent_, parentName));
    return false;
  }
  text_ = name;
  nameLength_ = static_cast<int32_t>(name.size());
  const bool attributesRead = !blank || ReadAttributes(tag, SkipBlanks(tag, blank), utf8, quote);
  ++io.cursor_;
  if (!attributesRead) return false;
  if (selfClosing) return true;

  if (!io.ReadUntil('<')) {
    io.ReportReadError(ParserError("XML Parser Error: Missing '<', reading value from %s", Name()));
    return false;
  }
  if (!io.token_.empty() && !IsLayoutOnly(io.token_)) text_ += StoredText(io.token_, utf8);
  return ReadChildren(utf8, quote);
}

bool TPXMLNode::ReadAttributes(std::string_view tag, size_t at, bool utf8, char quote) {
  attributes_ = std::make_unique<TPXMLAttrList>();
  while (tag.size() - at >= 2) {
    const size_t equals = tag.find('=', at);
    const size_t open = equals == std::string_view::npos ? equals : tag.find(quote, equals + 1);
    const size_t close = open == std::string_view::npos ? open : tag.find(quote, open + 1);
    if (close == std::string_view::npos) {
      owner_->ReportReadError(ParserError("XML Parser Error: Read Attribute from %s failed", Name()));
      return false;
    }
    size_t nameEnd = equals;
    while (nameEnd > at && IsXmlBlank(tag[nameEnd - 1])) --nameEnd;
    std::string text(tag.substr(at, nameEnd - at));
    text += StoredText(tag.substr(open + 1, close - open - 1), utf8);
    attributes_->push_back({std::move(text), static_cast<int32_t>(nameEnd - at)});
    const size_t next = FindBlank(tag.data(), tag.size(), close + 1);
    if (!next) break;
    at = SkipBlanks(tag, next);
  }
  if (attributes_->empty()) attributes_.reset();
  return true;
}

bool TPXMLNode::ReadChildren(bool utf8, char quote) {
  TPXMLConfig& io = *owner_;
  while (true) {
    const size_t tokenStart = io.cursor_;
    if (!io.ReadUntil('>')) {
      io.ReportReadError(ParserError("XML Parser Error: Missing '>', read children from %s", Name()));
      return false;
    }
    const std::string_view tag = io.token_;
    if (tag.find(kCommentStart) != std::string_view::npos) {
      ++io.cursor_;
      continue;
    }
    const size_t open = tag.find('<');
    if (open == std::string_view::npos) {
      io.ReportReadError(ParserError("XML Parser Error: Missing '<', read children from %s", Name()));
      return false;
    }
    if (tag.substr(open + 1, 1) == "/" && tag.substr(open + 2, nameLength_) == Name()) {
      ++io.cursor_;
      return true;
    }
    io.cursor_ = tokenStart;
    TPXMLNode* child = AppendChild({});
    ++io.depth_;
    const bool read = child->LoadFromStream(utf8, quote);
    --io.depth_;
    if (!read) return false;
  }
}

}  // namespace Common
