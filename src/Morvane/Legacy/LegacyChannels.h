#pragma once
// The channels of legacy conversions: the description of a legacy channel, the
// conversion's channel map (legacy key -> database ID and configuration), the
// channel list that keeps a measuring point's database ID across files and runs,
// and its "Channels" node. The list holds its entries and each entry its
// aliases in insertion order, so equal scores are decided the same way in
// every run. The driver's thread only; nothing here locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Client {
class TPChannel;
}
namespace Common {
class TPXMLConfig;
class TPXMLNode;
}  // namespace Common

namespace Morvane {

struct SPChannelInfo {
  int32_t Handle = 0;
  int32_t SpecialHandle = 0;
  std::string Name;
  std::string Unit;
  std::string Comment;
  float ScaleMin = 0;
  float ScaleMax = 10000;
  float TolMax = 0;
  float TolMin = 0;
  int32_t Nk = 0;
  int16_t TimeZone = 0;
  int16_t ModuleType = -1;
  int16_t ModuleNumber = -1;
  int16_t ChannelType = -1;
  int16_t ChannelNumber = -1;

  bool operator==(const SPChannelInfo& other) const = default;
};

// One entry of the channel list: a database channel ID and its aliases.
struct SPChannelData {
  int64_t Id = 0;
  std::vector<std::unique_ptr<SPChannelInfo>> Aliases;
};

using TPChannelDataMap = std::vector<std::unique_ptr<SPChannelData>>;

// The process's channel list.
TPChannelDataMap& ChannelList();

// The conversion's channel map, ordered by the legacy key as a signed number.
struct SPConvertChannel {
  int64_t channelId = 0;
  Client::TPChannel* channel = nullptr;  // one reference, owned by the map
};
extern std::map<int64_t, SPConvertChannel> ConvertChannels;

// The channel configuration of a legacy channel; the caller owns the reference.
Client::TPChannel* CreateConvertChannel(int64_t id, const SPChannelInfo& info);
// Releases every channel of ConvertChannels and empties it.
void ClearConvertChannels();
// A channel ID as the legacy messages name it ("0x" and 16 hex digits).
std::string ChannelIdText(int64_t id);

// Similarity of a stored alias and a legacy channel (0 .. 215).
int32_t ChannelMatchScore(const SPChannelInfo& stored, const SPChannelInfo& candidate);
// The database ID for the legacy channel, 0 when it is not to be converted.
int64_t GetListChannelId(const SPChannelInfo& info, bool autoAppend, bool useTessaryConfig, bool autoIgnore,
                         bool collectSimilarChannels);
int64_t FindListChannel(const SPChannelInfo& info, bool autoAppend, bool useTessaryConfig, bool autoIgnore,
                        bool collectSimilarChannels);
// The ID the service settings give the channel's name, else a new ID.
int64_t LookupServiceChannelId(const SPChannelInfo& info);
// The same over given settings.
int64_t LookupServiceChannelId(const SPChannelInfo& info, Common::TPXMLConfig& settings);
// Tests: the service settings file instead of the configuration folder's (empty: that one);
// the cached settings are dropped.
void SetServiceSettingsFile(const std::string& path);

// Adds the node's entries to the list (IDs of 1,000,000 or less are dropped).
void LoadChannelList(Common::TPXMLNode* channels);
// Replaces the node's content by the list.
void StoreChannelList(Common::TPXMLNode* channels);
// Empties the list and drops the cached service settings (program exit).
void ClearChannelList();

}  // namespace Morvane
