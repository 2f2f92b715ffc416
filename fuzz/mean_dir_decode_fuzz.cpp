// Arbitrary bytes as the mean directory of a part: the first 64 bytes are the header of a
// type-7 frame, the rest its payload. The frame becomes the whole directory chain of mean class 0
// (one-minute means) of a single-file part: it lies behind the part's header frame with its
// type, number 0, no next frame, its sizes and a right header CRC, its payload CRC as given and
// made right. The mean index opens the part through the engine's tickets (played by this
// program): the frame is read, decoded on the unpack side and its entries applied to the index.
// Then each channel the entries made gets one write lookup: before its first slice, inside it,
// behind its last slice or 30 intervals behind that (by the channel's low bits). Nothing may
// crash, hang or leak; an index built from a decoded frame holds no more slices than the frame's
// count and entries up to it, and answers every write lookup with a container that begins at or
// before the time, every slice ending at or after its begin.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPFileStream.h"
#include "FuzzDataBase.h"
#include "FuzzSupport.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanValueClass.h"

namespace {

using FuzzSupport::FuzzDataBase;
using HDB::SPMeanValueContainerInfo;
using HDB::TPMeanValueFrameManager;

constexpr uint8_t kMinuteCode = 5;
// The directory frame's place: behind the header frame.
constexpr int64_t kDirPosition = 512;
constexpr int64_t kPlacement = 16;
// Channels a run looks up, so that large frames stay fast.
constexpr size_t kMaxLookups = 64;
// Larger inputs only slow the runs down.
constexpr size_t kMaxInput = 1 << 20;
constexpr int64_t kGapIntervals = TPMeanValueFrameManager::kGapIntervals;

int64_t Saturated(__int128 time) { return static_cast<int64_t>(std::clamp<__int128>(time, INT64_MIN, INT64_MAX)); }

// Signature and header frame of the part, written through the engine: its header names class
// 0 of one-minute means with one directory frame at kDirPosition.
const std::vector<uint8_t>& PartHead() {
  static const std::vector<uint8_t> made = [] {
    const std::string path = FuzzSupport::WriteFuzzFile("mean-dir-head", nullptr, 0);
    {
      FuzzDataBase database;
      Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
      HDB::WriteFileSignature(stream, 21, false);
      HDB::TPHeaderFrame header(&database, &stream);
      header.SetMeanPrecision(0, kMinuteCode);
      header.SetFirstMeanDirPosition(0, kDirPosition);
      header.SetMeanDirCount(0, 1);
      header.SaveToFile(0);
      database.RunAll();
    }
    std::vector<uint8_t> bytes = FuzzSupport::ReadFuzzFile(path);
    if (bytes.size() > static_cast<size_t>(kDirPosition)) __builtin_trap();
    bytes.resize(kDirPosition, 0);
    return bytes;
  }();
  return made;
}

// The part's bytes with the input's frame as its directory.
std::vector<uint8_t> PartWith(HDB::SPFrameHeader header, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> bytes = PartHead();
  header.FrameType = HDB::ftMeanFrameDir;
  header.FrameNumber = 0;
  header.NextFrame = 0;
  header.UsedSize = static_cast<int32_t>(HDB::kFrameHeaderSize + size);
  header.MaximumSize = static_cast<uint32_t>((header.UsedSize + kPlacement - 1) / kPlacement * kPlacement);
  header.HeaderCrc = 0;
  header.HeaderCrc = Crc32Update(&header, static_cast<int32_t>(sizeof header), kCrc32Start);
  const auto* head = reinterpret_cast<const uint8_t*>(&header);
  bytes.insert(bytes.end(), head, head + sizeof header);
  bytes.insert(bytes.end(), payload, payload + size);
  bytes.resize(kDirPosition + header.MaximumSize, 0);
  return bytes;
}

// The time of the channel's write lookup, by its low bits: before its first slice, inside it,
// behind its last slice, or 30 intervals behind it.
int64_t LookupTime(int64_t channel, const SPMeanValueContainerInfo& first, const SPMeanValueContainerInfo& last,
                   int64_t interval) {
  switch (channel & 3) {
    case 0:
      return Saturated(static_cast<__int128>(first.Begin) - 1);
    case 1:
      return Saturated((static_cast<__int128>(first.Begin) + first.End) / 2);
    case 2:
      return Saturated(static_cast<__int128>(last.End) + 1);
    default:
      return Saturated(static_cast<__int128>(last.End) + static_cast<__int128>(kGapIntervals) * interval);
  }
}

// The decoded frame's entries up to its count, and no further; the index's slices at most that
// many.
void CheckApplied(const TPMeanValueFrameManager& index) {
  const HDB::TPMeanFrameDirFrame* frame = index.GetDirFrame(0);
  if (!frame || !frame->IsDecoded()) __builtin_trap();
  for (int i = 0; i < frame->GetCount(); ++i) {
    if (!frame->GetEntry(i)) __builtin_trap();
  }
  if (frame->GetEntry(frame->GetCount()) != nullptr) __builtin_trap();
  size_t slices = 0;
  for (int n = 0; n < index.GetChannelCount(); ++n) slices += index.GetSlices(index.GetChannelId(n))->Slices.size();
  if (slices > static_cast<size_t>(frame->GetCount())) __builtin_trap();
}

void LookUpChannels(TPMeanValueFrameManager& index) {
  std::vector<int64_t> channels;
  for (int n = 0; n < index.GetChannelCount() && channels.size() < kMaxLookups; ++n) {
    channels.push_back(index.GetChannelId(n));
  }
  for (const int64_t channel : channels) {
    const HDB::SPMeanValueContainerList* list = index.GetSlices(channel);
    if (!list || list->Slices.empty()) __builtin_trap();
    const int64_t time =
        LookupTime(channel, list->Slices.begin()->second, list->Slices.rbegin()->second, index.GetInterval());
    HDB::TPChannelMeanValueContainer* container = index.GetWriteContainer(channel, time);
    if (!container || container->GetBegin() > time) __builtin_trap();
    for (const auto& [begin, info] : index.GetSlices(channel)->Slices) {
      if (info.Begin != begin || info.End < info.Begin) __builtin_trap();
    }
  }
}

void Open(const HDB::SPFrameHeader& header, const uint8_t* payload, size_t size) {
  const std::vector<uint8_t> bytes = PartWith(header, payload, size);
  const std::string path = FuzzSupport::WriteFuzzFile("mean-dir-decode", bytes.data(), bytes.size());
  if (path.empty()) return;
  FuzzDataBase database;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
  HDB::TPHeaderFrame head(&database, &stream, HDB::TPHeaderFrame::kPosition);
  head.LoadFromFile(0);
  database.RunAll();
  if (!head.IsDecoded()) __builtin_trap();
  HDB::TPMeanValueClass meanClass(&database, &head, &stream, &stream, INT64_MIN, INT64_MAX, kMinuteCode);
  meanClass.LoadFromFile(0);
  database.RunAll();
  TPMeanValueFrameManager& index = *meanClass.GetManager();
  // A frame that cannot be read or decoded breaks the chain: the open fails.
  if (!index.IsLoaded()) return;
  if (database.State.load() == HDB::dsFatalError) __builtin_trap();
  CheckApplied(index);
  LookUpChannels(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), true);
  (void)started;
  if (size > kMaxInput) return 0;
  FuzzSupport::DecodeFrameInput<HDB::SPFrameHeader>(data, size, 17, Open);
  return 0;
}
