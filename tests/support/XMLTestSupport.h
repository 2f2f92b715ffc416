#pragma once
// Helpers of the settings-store tests: files as bytes and a tree as text.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Common/Xml/TPXMLConfig.h"

namespace TestSupport {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ContentOf(const Common::TPMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// A memory stream holding `bytes`, positioned at its start.
inline void Fill(Common::TPMemoryStream& stream, const std::string& bytes) {
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One line per element, depth first: two spaces per level, the name, each
// attribute as [name=value], and "=value" when the element has one.
inline void DumpNode(Common::TPXMLNode* node, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + node->GetMyName();
  for (int32_t i = 0; i < node->InternalGetAttributeCount(false); ++i) {
    out += " [" + node->InternalGetAttributeName(i, false) + "=" + node->InternalGetAttributeValue(i, false) + "]";
  }
  const std::string value = node->GetMyValue();
  if (!value.empty()) out += " =" + value;
  out += "\n";
  for (Common::TPXMLNode* child = node->InternalGetFirstChild(false); child;
       child = node->InternalGetNextChild(child, false)) {
    DumpNode(child, depth + 1, out);
  }
}

inline std::string Dump(Common::TPXMLNode* node) {
  std::string out;
  if (node) DumpNode(node, 0, out);
  return out;
}

// A settings document without file, read from `text`; empty dump when the read failed.
inline std::string DumpOfDocument(const std::string& text, bool* read = nullptr) {
  Common::TPXMLConfig config({});
  const bool ok = config.LoadFromString(text);
  if (read) *read = ok;
  return ok ? Dump(config.Root()) : std::string();
}

}  // namespace TestSupport
