#pragma once
// Device channel-configuration documents built node by node through the
// settings store, for the channel configuration tests and the generator.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Common/Time/UTCTime.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"

namespace TarnexTest {

// An ID as the documents write it: 8 upper-case hexadecimal digits.
inline std::string HexId(uint32_t id) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  return text;
}

// Nested elements for each part of a Type path below `type`; with
// `attributeForm` the last two parts become an attribute and its value.
// Answers the element the first part made.
inline Common::TPXMLNode* AddTypePath(Common::TPXMLNode* type, std::string_view path, bool attributeForm = false) {
  Common::TPXMLNode* first = nullptr;
  Common::TPXMLNode* node = type;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string head(path.substr(0, slash));
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (attributeForm && !rest.empty() && rest.find('/') == std::string_view::npos && node != type) {
      node->InternalSetAttribute(head.c_str(), std::string(rest), false);
      return first;
    }
    node = node->GetChild(head.c_str(), true);
    if (!first) first = node;
    path = rest;
  }
  return first;
}

// A document without file whose root holds a `ChannelList`.
class DeviceDocument {
 public:
  DeviceDocument() : config_(Common::SPXMLConfigSettings{}) {}

  Common::TPXMLConfig& Config() { return config_; }
  Common::TPXMLNode* List() { return config_.Root()->GetChild("ChannelList", true); }

  // A new `Config` with a `Channel` carrying the ID and parent texts (an
  // empty text leaves the attribute out); answers the `Channel`.
  Common::TPXMLNode* AddChannel(const std::string& id, const std::string& parent) {
    Common::TPXMLNode* configNode = List()->InternalAddChild("Config", false);
    Common::TPXMLNode* channel = configNode->InternalAddChild("Channel", false);
    if (!id.empty()) channel->InternalSetAttribute("ID", id, false);
    if (!parent.empty()) channel->InternalSetAttribute("Parent", parent, false);
    return channel;
  }
  Common::TPXMLNode* AddChannel(uint32_t id, uint32_t parent) { return AddChannel(HexId(id), HexId(parent)); }

  // A channel with a `Type` holding the path's elements.
  Common::TPXMLNode* AddTypedChannel(uint32_t id, uint32_t parent, std::string_view typePath) {
    Common::TPXMLNode* channel = AddChannel(id, parent);
    AddTypePath(channel->GetChild("Type", true), typePath);
    return channel;
  }

 private:
  Common::TPXMLConfig config_;
};

// A clock that stands still while it is installed, so that channels built
// without `LastModified` get equal change times.
class StillClock : public TPFastClock {
 public:
  StillClock() { InstallFastClock(this); }
  ~StillClock() { RemoveFastClock(); }
  StillClock(const StillClock&) = delete;
  StillClock& operator=(const StillClock&) = delete;
  FILETIME GetTime() const override { return static_cast<FILETIME>(kNs / 100); }
  int64_t GetTimeNs() const override { return kNs; }

 private:
  static constexpr int64_t kNs = int64_t{1'400'000'000} * 1'000'000'000;  // 2024
};

}  // namespace TarnexTest
