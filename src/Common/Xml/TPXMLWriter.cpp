// Writing a settings document: the prolog line, then each element on lines of
// its own, indented by one tab per level, with CR LF line ends. Output goes to
// the stream in 64 KiB pieces.
#include <string_view>

#include "Common/Runtime/TPException.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Common/Xml/XMLText.h"

namespace Common {

namespace {

constexpr size_t kIOBufferSize = 0x10000;
constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// Indentation of up to 20 levels in one piece.
constexpr std::string_view kTabs = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

// Keeps the writing depth one deeper for the scope.
class DeeperLevel {
 public:
  explicit DeeperLevel(int32_t& depth) : depth_(depth) { ++depth_; }
  ~DeeperLevel() { --depth_; }
  DeeperLevel(const DeeperLevel&) = delete;
  DeeperLevel& operator=(const DeeperLevel&) = delete;

 private:
  int32_t& depth_;
};

}  // namespace

bool TPXMLConfig::WriteBuffered(TPStream* stream, const char* bytes, size_t count) {
  bool written = true;
  while (count > 0) {
    const size_t part = std::min(count, kIOBufferSize - ioBuffer_.size());
    ioBuffer_.append(bytes, part);
    bytes += part;
    count -= part;
    if (ioBuffer_.size() < kIOBufferSize) continue;
    written = stream->Write(ioBuffer_.data(), kIOBufferSize) == static_cast<int64_t>(kIOBufferSize) && written;
    ioBuffer_.clear();
  }
  return written;
}

bool TPXMLConfig::WriteDocument(TPXMLNode* start, TPStream* stream, bool withProlog) {
  ioBuffer_.clear();
  ioBuffer_.reserve(kIOBufferSize);
  depth_ = 0;
  bool written = !withProlog || WriteBuffered(stream, kProlog.data(), kProlog.size());
  written = start->StoreToStream(stream) && written;
  const auto waiting = static_cast<int64_t>(ioBuffer_.size());
  if (waiting > 0) written = stream->Write(ioBuffer_.data(), waiting) == waiting && written;
  ioBuffer_.clear();
  ioBuffer_.shrink_to_fit();
  return written;
}

bool TPXMLNode::WriteIndent(TPStream* stream) {
  const int32_t depth = owner_->depth_;
  if (depth <= static_cast<int32_t>(kTabs.size())) return owner_->WriteBuffered(stream, kTabs.data(), depth);
  bool written = true;
  for (int32_t level = 0; level < depth; ++level) written = owner_->WriteBuffered(stream, kTabs.data(), 1) && written;
  return written;
}

bool TPXMLNode::StoreToStream(TPStream* stream) {
  return GuardCall("TPXMLNode::StoreToStream", false, [&] {
    TPXMLConfig& io = *owner_;
    const auto put = [&](std::string_view bytes) { return io.WriteBuffered(stream, bytes.data(), bytes.size()); };
    // Values go raw unless they hold a byte that must be escaped.
    const auto putText = [&](std::string_view text) {
      return NeedsXmlEscape(text.data(), text.size()) ? put(EscapeXmlText(text.data(), text.size())) : put(text);
    };
    bool written = put("<") && put(Name());
    if (attributes_) {
      for (const SPXMLAttr& attribute : *attributes_) {
        const std::string_view text(attribute.text);
        written = put(" ") && put(text.substr(0, attribute.nameLength)) && put("=\"") &&
                  putText(text.substr(attribute.nameLength)) && put("\"") && written;
        if (!written) break;
      }
    }
    const bool hasValue = !Value().empty();
    if (!hasValue && children_.empty()) return put("/>\r\n") && written;
    written = (hasValue ? put(">") && putText(Value()) : put(">\r\n")) && written;
    {
      DeeperLevel level(io.depth_);
      bool first = true;
      for (TPXMLNode* child : children_) {
        if (!written) break;
        // The first child of a node with a value follows the value on its line.
        if (!first || !hasValue) written = WriteIndent(stream) && written;
        written = child->StoreToStream(stream) && written;
        first = false;
      }
    }
    if (!hasValue || !children_.empty()) written = WriteIndent(stream) && written;
    return put("</") && put(Name()) && put(">") && put(kLineEnd) && written;
  });
}

}  // namespace Common
