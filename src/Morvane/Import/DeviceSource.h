#pragma once
// The device-source context of the memory-export and ring-data readers: the device id of the
// source just read (the high 32 bits of every channel ID the device decoder builds) and the
// channel IDs met in it, visited in ascending ID. One context per conversion run; used by the
// thread that drives the conversion.
#include <array>
#include <cstddef>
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
  const std::set<int64_t>& ConvertChannelIds() const { return channelIds_; }

  // Notes a channel ID; true when it was not met before in this source. Called per record: the
  // IDs noted last are looked up in a small table before the set.
  bool NoteChannel(int64_t channelId) {
    SPRecent& recent = recent_[static_cast<uint64_t>(channelId) % kRecentSlots];
    if (recent.noted && recent.channelId == channelId) return false;
    recent = {channelId, true};
    return channelIds_.insert(channelId).second;
  }
  // Forgets the channel IDs met: the next source starts with none.
  void ForgetChannels() {
    channelIds_.clear();
    recent_ = {};
  }

  // The made-up device id of the export tree `treeKey` (its top folder): made once per tree
  // and run, from the high 32 bits of a new 64-bit ID; `made` tells whether this call made it.
  uint32_t MadeUpDeviceId(const std::string& treeKey, bool& made);

 private:
  static constexpr size_t kRecentSlots = 256;
  struct SPRecent {
    int64_t channelId = 0;
    bool noted = false;
  };

  std::set<int64_t> channelIds_;
  std::array<SPRecent, kRecentSlots> recent_{};
  std::map<std::string, uint32_t> madeUpIds_;
};

}  // namespace Morvane
