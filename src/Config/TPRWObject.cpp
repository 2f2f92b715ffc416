/*
 * Implements the change time and checksum of configuration objects and the storage of their rights
 * sets. A rights block is a presence mask followed by one ID list per set bit, in bit order, so
 * RightsStreamSize, WriteRights and ReadRights must agree on that layout. Write emits the bare
 * block without a record head, while ReadRights takes it from a record that is already open.
 */
#include "Config/TPRWObject.h"

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"

namespace Client {

namespace {

// Change times that agree in the bits above these fall into one slot.
constexpr int kTouchSlotShift = 20;
constexpr int kKnownRightsBits = TPRightsObject::RightsSetCount;
constexpr int kMaskBits = 16;

}  // namespace

TPRWObject::TPRWObject(int64_t id) : ID(id), ChangeTime(TPUTCTime::ZeroTime()) {}

void TPRWObject::Touch() {
  const TPUTCTime now = TPUTCTime::Now(false);
  if ((now.count >> kTouchSlotShift) != (ChangeTime.count >> kTouchSlotShift)) {
    CopyTimeProper(ChangeTime, now);
    return;
  }
  ChangeTime.PlusNsAssign(1);
}

uint32_t TPRWObject::GetChecksum() const {
  Common::TPMemoryStream stream;
  // The checksum covers just what the class's Write emits; for a plain TPRightsObject that is the
  // rights block, without ID or change time.
  if (!Write(stream, TPTextEncoding::Cp1252)) return 0;
  return Crc32Update(stream.Memory(), static_cast<int32_t>(stream.Size()), kCrc32Start);
}

TPRightsObject::TPRightsObject(int64_t id) : TPRWObject(id) {}

// With one set of three IDs and one empty set present, the size is 2 + (4 + 24) + 4 = 34 bytes;
// absent sets add nothing.
int32_t TPRightsObject::RightsStreamSize() const {
  int32_t size = sizeof(uint16_t);
  for (const auto& set : Rights)
    if (set) size += static_cast<int32_t>(sizeof(uint32_t) + sizeof(int64_t) * set->size());
  return size;
}

int32_t TPRightsObject::GetStreamSize(TPTextEncoding) const { return RightsStreamSize(); }

void TPRightsObject::WriteRights(TPRecordWriter& writer) const {
  uint16_t mask = 0;
  for (int i = 0; i < RightsSetCount; ++i)
    if (Rights[i]) mask |= static_cast<uint16_t>(1u << i);
  writer.Put(mask);
  for (const auto& set : Rights)
    if (set) writer.PutIds(*set);
}

bool TPRightsObject::Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const {
  TPRecordWriter writer(stream, encoding);
  const bool written = GuardCall("TPRightsObject::Write", false, [&] {
    WriteRights(writer);
    return writer.Ok();
  });
  if (!written) writer.Restore();
  return written;
}

bool TPRightsObject::ReadRights(TPRecordReader& reader, bool hasRights) {
  if (!hasRights) {
    for (auto& set : Rights) set.reset();
    return true;
  }
  uint16_t mask = 0;
  if (!reader.Get(mask)) return false;
  for (int i = 0; i < RightsSetCount; ++i) {
    if (!(mask & (1u << i))) {
      Rights[i].reset();
      continue;
    }
    if (!Rights[i]) Rights[i].emplace();
    // A refusal here leaves the sets before this one already replaced.
    if (!reader.GetIds(*Rights[i])) return false;
  }
  // These lists follow the known ones and must be stepped over, or the next field would be read
  // from inside them.
  for (int i = kKnownRightsBits; i < kMaskBits; ++i) {
    if (!(mask & (1u << i))) continue;
    uint32_t count = 0;
    if (!reader.GetCount(count, sizeof(int64_t)) || !reader.Skip(count * sizeof(int64_t))) return false;
  }
  return true;
}

TPRightsObject& TPRightsObject::operator=(const TPRightsObject& other) {
  if (this == &other) return *this;
  ID = other.ID;
  CopyTimeProper(ChangeTime, other.ChangeTime);
  Rights = other.Rights;
  return *this;
}

bool TPRightsObject::operator==(const TPRightsObject& other) const {
  return ID == other.ID && SameTime(ChangeTime, other.ChangeTime) && Rights == other.Rights;
}

}  // namespace Client
