#pragma once
// Helpers of the WAVE export tests: a Converter/WAVE node built from attributes and order
// entries, and the order list read back.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"

namespace WaveTest {

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The samples of an int16 WAVE file (behind its 44-byte header).
inline std::vector<int16_t> Int16SamplesOf(const std::string& path) {
  const std::string file = ReadFileText(path);
  std::vector<int16_t> samples(file.size() > 44 ? (file.size() - 44) / 2 : 0);
  std::memcpy(samples.data(), file.data() + 44, samples.size() * 2);
  return samples;
}

// One child of "OrderList": its element name, "ID" (none: no attribute) and "Name".
struct SPOrderEntry {
  std::string Element = "channel";
  std::optional<std::string> Id;
  std::string Name;
};

// A document holding Converter/WAVE with the given "Parameter" attributes and order entries
// (no "Parameter" at all when `withParameter` is false).
class WaveNode {
 public:
  WaveNode(const std::map<std::string, std::string>& parameter, const std::vector<SPOrderEntry>& entries,
           bool withParameter = true)
      : document_({}) {
    node_ = document_.GetNode(nullptr, "Converter/WAVE", true);
    if (!withParameter) return;
    Common::TPXMLNode* parameterNode = node_->GetChild("Parameter", true);
    for (const auto& [name, value] : parameter) parameterNode->InternalSetAttribute(name.c_str(), value, false);
    Common::TPXMLNode* list = parameterNode->GetChild("OrderList", true);
    for (const SPOrderEntry& entry : entries) {
      Common::TPXMLNode* child = list->InternalAddChild(entry.Element.c_str(), false);
      if (entry.Id) child->InternalSetAttribute("ID", *entry.Id, false);
      child->InternalSetAttribute("Name", entry.Name, false);
    }
  }
  Common::TPXMLNode* Node() { return node_; }
  Common::TPXMLNode* OrderList() {
    Common::TPXMLNode* parameter = node_->GetChild("Parameter");
    return parameter ? parameter->GetChild("OrderList") : nullptr;
  }
  // Every child of the order list as (ID, Name).
  std::vector<std::pair<std::string, std::string>> Entries() {
    std::vector<std::pair<std::string, std::string>> entries;
    Common::TPXMLNode* list = OrderList();
    if (!list) return entries;
    for (Common::TPXMLNode* child = list->InternalGetFirstChild(false); child; child = child->GetNextSibling()) {
      std::string id, name;
      child->GetAttribute("ID", id);
      child->GetAttribute("Name", name);
      entries.emplace_back(id, name);
    }
    return entries;
  }

 private:
  Common::TPXMLConfig document_;
  Common::TPXMLNode* node_ = nullptr;
};

}  // namespace WaveTest
