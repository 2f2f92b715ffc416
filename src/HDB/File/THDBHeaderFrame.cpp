/*
 * Holds the header fields in memory as one struct and copies that struct whole into and out of the
 * frame's payload, guarded by a checksum. The setters change a field and mark the frame modified,
 * and DoStoreToMemStream later writes what the fields hold by then. DoLoadFromMemStream goes the
 * other way and fills the fields only after its checks. Clearing the cleanly-closed flag is the
 * one change that starts a save itself. PeekHeaderPayload goes round the frame object and reads
 * the stream directly.
 */
#include "HDB/File/THDBHeaderFrame.h"

#include <cstddef>

#include "Common/Bytes/SwapAndConvert.h"

namespace HDB {

namespace {

constexpr int64_t kPayloadSize = sizeof(SPHeaderPayload);

// The struct is copied byte for byte to and from the file, so its offsets are the format. The size
// check alone would miss two swapped fields of equal width; these fail the build instead.
static_assert(offsetof(SPHeaderPayload, FirstValueDirPosition) == 16);
static_assert(offsetof(SPHeaderPayload, FileTimeRange) == 88);
static_assert(offsetof(SPHeaderPayload, MeanDirCount1) == 96);
static_assert(offsetof(SPHeaderPayload, FirstMeanDirPosition1) == 104);
static_assert(offsetof(SPHeaderPayload, StoreMeanMinMaxValues) == 128);
static_assert(offsetof(SPHeaderPayload, SingleFilePartsSet) == 137);

uint32_t PayloadCrc(const void* bytes, int64_t count) {
  return Crc32Update(bytes, static_cast<int32_t>(count), kCrc32Start);
}

}  // namespace

TPHeaderFrame::TPHeaderFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream)
    : TPFileFrame(database, stream, ftHeader) {
  // Every field 0, cleanly closed too: a new file counts as closed cleanly only from its first
  // completed flush on, so that a run killed before it is reported when the file is opened next.
  SetInitialised();
  // Marked here because SetField marks nothing when it is given a 0 that the field already holds.
  SetModified();
}

TPHeaderFrame::TPHeaderFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position)
    : TPFileFrame(database, stream, ftHeader, position) {}

// EndCommands runs here, not later: once this destructor is through, fields_ is gone and virtual
// calls no longer reach this class's store and load.
TPHeaderFrame::~TPHeaderFrame() { EndCommands(); }

// T is deduced from both arguments, so the value must have exactly the field's type; hence the
// uint8_t{0} in UnlockStoreMeanMinMaxValues.
template <class T>
void TPHeaderFrame::SetField(T SPHeaderPayload::*field, T value) {
  if (fields_.*field == value) return;
  fields_.*field = value;
  SetModified();
}

// The marker is set for a value of 0 too, so 0 counts as a choice made and later calls are ignored
// without notice.
void TPHeaderFrame::SetOnce(uint8_t SPHeaderPayload::*field, uint8_t SPHeaderPayload::*marker, uint8_t value) {
  if (fields_.*marker != 0) return;
  fields_.*field = value;
  fields_.*marker = 1;
  SetModified();
}

void TPHeaderFrame::SetValueCount(int64_t count) { SetField(&SPHeaderPayload::ValueCount, count); }
void TPHeaderFrame::SetValueDirCount(int32_t count) { SetField(&SPHeaderPayload::ValueDirCount, count); }
void TPHeaderFrame::SetFirstValueDirPosition(int64_t position) {
  SetField(&SPHeaderPayload::FirstValueDirPosition, position);
}
void TPHeaderFrame::SetFirstConfigLogPosition(int64_t position) {
  SetField(&SPHeaderPayload::FirstConfigLogPosition, position);
}
void TPHeaderFrame::SetFirstDataDirPosition(int64_t position) {
  SetField(&SPHeaderPayload::FirstDataDirPosition, position);
}
void TPHeaderFrame::SetFirstMeanFileDirPosition(int64_t position) {
  SetField(&SPHeaderPayload::FirstMeanFileDirPosition, position);
}
void TPHeaderFrame::SetFirstNoMeanPosition(int64_t position) {
  SetField(&SPHeaderPayload::FirstNoMeanPosition, position);
}
void TPHeaderFrame::SetUserConfigPosition(int64_t position) { SetField(&SPHeaderPayload::UserConfigPosition, position); }
void TPHeaderFrame::SetFirstTime(int64_t time) { SetField(&SPHeaderPayload::FirstTime, time); }
void TPHeaderFrame::SetLastTime(int64_t time) { SetField(&SPHeaderPayload::LastTime, time); }
void TPHeaderFrame::SetFileTimeRange(int64_t span) { SetField(&SPHeaderPayload::FileTimeRange, span); }
void TPHeaderFrame::SetMeanFileTimeRange(int64_t span) { SetField(&SPHeaderPayload::MeanFileTimeRange, span); }

void TPHeaderFrame::SetMeanDirCount(int meanClass, int32_t count) {
  SetField(meanClass == 0 ? &SPHeaderPayload::MeanDirCount0 : &SPHeaderPayload::MeanDirCount1, count);
}
void TPHeaderFrame::SetFirstMeanDirPosition(int meanClass, int64_t position) {
  SetField(meanClass == 0 ? &SPHeaderPayload::FirstMeanDirPosition0 : &SPHeaderPayload::FirstMeanDirPosition1,
           position);
}
void TPHeaderFrame::SetMeanPrecision(int meanClass, uint8_t code) {
  SetField(meanClass == 0 ? &SPHeaderPayload::MeanPrecision0 : &SPHeaderPayload::MeanPrecision1, code);
}

void TPHeaderFrame::SetStoreMeanMinMaxValues(uint8_t value) {
  SetOnce(&SPHeaderPayload::StoreMeanMinMaxValues, &SPHeaderPayload::StoreMeanMinMaxValuesSet, value);
}
void TPHeaderFrame::SetStoreLongtimeMeanValues(uint8_t value) {
  SetOnce(&SPHeaderPayload::StoreLongtimeMeanValues, &SPHeaderPayload::StoreLongtimeMeanValuesSet, value);
}
void TPHeaderFrame::SetSingleFileParts(uint8_t value) {
  SetOnce(&SPHeaderPayload::SingleFileParts, &SPHeaderPayload::SingleFilePartsSet, value);
}
// Only the marker is cleared; the option keeps its value until it is set again.
void TPHeaderFrame::UnlockStoreMeanMinMaxValues() {
  SetField(&SPHeaderPayload::StoreMeanMinMaxValuesSet, uint8_t{0});
}

int TPHeaderFrame::SetCleanlyClosed(bool value) {
  // An unchanged flag answers 1 or 0 and saves nothing, so only the first change after a clean
  // close costs a write. The 0 is no ticket.
  if ((fields_.CleanlyClosed != 0) == value) return value;
  fields_.CleanlyClosed = value;
  SetModified();
  if (value) return 1;
  fields_.CleanlyClosedCompanion = 0;
  // The mark precedes the writes of the changes behind it, also during a save pass.
  WriteNextAtOnce();
  return SaveToFile(0);
}

bool TPHeaderFrame::DoStoreToMemStream(int) {
  Common::TPMemoryStream& payload = Payload();
  payload.Clear();
  // Room for the frame header is left in front, and the fields follow it.
  payload.SetSize(kFrameHeaderSize);
  // A placed frame is rewritten in place; a new one is appended behind its header.
  if (GetPosition() != 0) SetWritePosition(GetPosition() + kFrameHeaderSize);
  payload.Seek(kFrameHeaderSize, Common::soBeginning);
  if (payload.Write(&fields_, kPayloadSize) != kPayloadSize) return false;
  // The checksum covers the fields alone, not the header room before them.
  SetPayloadCrc(PayloadCrc(&fields_, kPayloadSize));
  return true;
}

bool TPHeaderFrame::DoLoadFromMemStream() {
  Common::TPMemoryStream& payload = Payload();
  // Read into a local first: a short read or a wrong checksum leaves fields_ as it was.
  SPHeaderPayload loaded;
  if (payload.Read(&loaded, kPayloadSize) != kPayloadSize) return false;
  const uint32_t crc = GetHeader().PayloadCrc;
  // A stored checksum of 0 means there is none to compare, and the payload is accepted as read.
  // Otherwise the whole payload stream is summed, not just the struct's part.
  if (crc != 0 && crc != PayloadCrc(payload.Memory(), payload.Size())) return false;
  fields_ = loaded;
  SetInitialised();
  SetDecoded(true);
  return true;
}

// Neither the checksum nor the frame's header is looked at, so callers may use the payload only as
// a hint, and only after true.
bool PeekHeaderPayload(Common::TPFileStream& stream, SPHeaderPayload& payload) {
  const int64_t at = TPHeaderFrame::kPosition + kFrameHeaderSize;
  return stream.ReadAt(at, &payload, sizeof payload) == static_cast<int64_t>(sizeof payload);
}

}  // namespace HDB
