#pragma once
// A channel configuration as the values see it. Values of type 8 carry one,
// the value codecs write and read it, but the channel model lives above the
// values (src/Config), so the values hold it through this interface, which
// TPChannel implements. The configuration is shared by its own reference
// count: filled before it is shared, afterwards only the count changes (always
// atomically) and any thread may read it.
#include <atomic>
#include <cstdint>
#include <string>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"

namespace Client {

// The text encoding of a stored configuration record: the 8-bit Windows-1252
// form this program writes, or UTF-8 (records of frames that say so).
enum class TPTextEncoding : uint8_t { Cp1252 = 0, Utf8 = 1 };

class TPChannelConfig {
 public:
  TPChannelConfig() = default;
  TPChannelConfig(const TPChannelConfig&) = delete;
  TPChannelConfig& operator=(const TPChannelConfig&) = delete;
  virtual ~TPChannelConfig() = default;

  // One more holder.
  void AddReference() { RefCount.fetch_add(1, std::memory_order_relaxed); }
  // One holder less; the holder that takes the count from 1 to 0 deletes it.
  void ReleaseReference() {
    if (RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  virtual int64_t GetID() const = 0;
  virtual TPUTCTime GetChangeTime() const = 0;
  // The bytes Write produces in that encoding.
  virtual int32_t GetStreamSize(TPTextEncoding encoding) const = 0;
  // Appends the configuration record at the stream position; false (stream
  // unchanged) on failure.
  virtual bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const = 0;
  // Reads one record at the stream position and leaves the position behind
  // it; false when it is damaged or does not fit. Only on an unshared object.
  virtual bool Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) = 0;
  // Equal in every configured field (not the reference count).
  virtual bool IsEqualConfig(const TPChannelConfig& other) const = 0;
  virtual std::string GetName() const = 0;
  // The translated text of the channel type.
  virtual std::string GetTypeText() const = 0;

  // 1 after construction: the creator's reference.
  std::atomic<int32_t> RefCount{1};
};

// Makes an empty configuration (channel 0, group 0) for the value decoders,
// which then read it from a stream. The channel model installs its maker at
// start-up; without one, NewChannelConfig gives null.
using TPChannelConfigMaker = TPChannelConfig* (*)();
void SetChannelConfigMaker(TPChannelConfigMaker maker);
TPChannelConfig* NewChannelConfig();

}  // namespace Client
