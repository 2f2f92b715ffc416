#pragma once
// The device-source context of the memory-export and ring-data readers: the device id of the
// source just read (the high 32 bits of every channel ID the device decoder builds) and the
// channel IDs met in it, visited in ascending ID. One context per conversion run; used by the
// thread that drives the conversion.
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace Morvane {

class TPDeviceSource {
 public:
  // The device id of the current source, 0 = none.
  uint32_t ConvertDeviceId = 0;
  // The channel IDs met while decoding the current source, ascending.
  std::set<int64_t> ConvertChannelIds;

  // Notes a channel ID; true when it was not met before in this source.
  bool NoteChannel(int64_t channelId) { return ConvertChannelIds.insert(channelId).second; }

  // The made-up device id of the export tree `treeKey` (its top folder): made once per tree
  // and run, from the high 32 bits of a new 64-bit ID; `made` tells whether this call made it.
  uint32_t MadeUpDeviceId(const std::string& treeKey, bool& made);

 private:
  std::map<std::string, uint32_t> madeUpIds_;
};

}  // namespace Morvane
