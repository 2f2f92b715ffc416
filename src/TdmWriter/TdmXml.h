#pragma once
// The library's own XML writing: escaping that keeps any bytes well formed, the number
// texts, and a streaming element writer over a sink (one thread, one document).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace TdmWriter {

// Appends `text` escaped for element content and attribute values: & < > " ' as entities,
// TAB LF CR as character references, ill-formed UTF-8 (each maximal ill-formed subpart) and
// characters XML 1.0 forbids as U+FFFD.
void AppendEscaped(std::string& out, std::string_view text);

// The C locale's shortest text that reads back to the same double; NaN, INF, -INF.
std::string DoubleText(double value);

// Writes elements into a buffer that goes to `flush` whenever it grows past a threshold
// and at Finish(). A failed flush is remembered by the caller's sink.
class TdmXmlWriter {
public:
  using Flush = std::function<void(std::string_view)>;
  explicit TdmXmlWriter(Flush flush) : flush_(std::move(flush)) {}

  void Declaration();
  void Start(std::string_view name);
  // Attribute of the element just started.
  void Attribute(std::string_view name, std::string_view value);
  void Text(std::string_view text);
  void End();
  // <name>text</name>, escaped; an empty text gives <name/>.
  void Element(std::string_view name, std::string_view text);
  void Finish();

private:
  void CloseStartTag();
  void MaybeFlush();

  Flush flush_;
  std::string buffer_;
  std::vector<std::string> open_;
  bool startTagOpen_ = false;
};

}  // namespace TdmWriter
