#pragma once
// The serialisable configuration objects of the channel model. TPRWObject
// holds the 64-bit ID and the change time and defines the serialisation;
// TPRightsObject adds the access rights of the system's users as seven
// optional sets of user IDs. No lock of their own: the owner serialises access
// (a channel group uses its own lock).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/TPChannelConfig.h"
#include "Config/TPConfigRecord.h"

namespace Client {

// An ordered set of 64-bit IDs on the block memory manager.
using TPIDSet = std::set<int64_t, std::less<int64_t>, Common::TPMemManagerAllocator<int64_t>>;

class TPRWObject {
 public:
  // The change time starts as the zero duration.
  explicit TPRWObject(int64_t id);
  virtual ~TPRWObject() = default;
  TPRWObject(const TPRWObject&) = delete;
  TPRWObject& operator=(const TPRWObject&) = delete;

  // The bytes Write produces in that encoding.
  virtual int32_t GetStreamSize(TPTextEncoding encoding) const = 0;
  // Marks the object changed: the change time becomes the current time, or,
  // when that falls into the same 2^20 ns slot as the stored one, the stored
  // time plus 1 ns, so that successive changes get increasing times.
  virtual void Touch();
  virtual bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const = 0;
  virtual bool Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) = 0;
  // CRC-32 (start 0xFFFFFFFF, not inverted) of the 8-bit record; 0 when Write fails.
  virtual uint32_t GetChecksum() const;

  int64_t ID;
  TPUTCTime ChangeTime;
};

class TPRightsObject : public TPRWObject {
 public:
  static constexpr int RightsSetCount = 7;
  // Mask bits of the sets filled from the device configurations' right types.
  static constexpr uint16_t ReadOnlineData = 0x0001;
  static constexpr uint16_t SetOutputData = 0x0002;
  static constexpr uint16_t ReadOfflineData = 0x0004;
  static constexpr uint16_t WriteConfig = 0x0010;

  // All seven sets absent.
  explicit TPRightsObject(int64_t id);

  // The rights block: a 16-bit presence mask, then per present set a uint32
  // count and its IDs in ascending order.
  int32_t GetStreamSize(TPTextEncoding encoding) const override;
  bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const override;

  // Copies ID, change time (not its display word) and the sets: present sets
  // are created and filled, absent ones deleted.
  TPRightsObject& operator=(const TPRightsObject& other);
  // Equal IDs, change times (valid flag and count) and sets (absent on both
  // sides or present with the same IDs).
  bool operator==(const TPRightsObject& other) const;

  // The sets; an absent set and a present empty set are different states.
  std::array<std::optional<TPIDSet>, RightsSetCount> Rights;

 protected:
  int32_t RightsStreamSize() const;
  void WriteRights(TPRecordWriter& writer) const;
  // Reads a rights block; blocks of mask bits 7 to 15 are skipped. Without
  // `hasRights` nothing is read and every set becomes absent.
  bool ReadRights(TPRecordReader& reader, bool hasRights);
};

}  // namespace Client
