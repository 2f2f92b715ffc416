#include "HDB/Stores/THDBMeanValueFrameManager.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBMeanValueClass.h"

namespace HDB {

using Client::TPValue;

namespace {

// Slots per write channel of a new directory frame: a multi-part database's one-file parts, its
// other parts, a single file.
constexpr int64_t kOneFilePartSlots = 4;
constexpr int64_t kPartSlots = 8;
constexpr int64_t kSingleFileSlots = 4;

constexpr SPIndexNames kNames{"Mean directory",
                              "without a channel, with a slice that cannot be, a negative frame number or a "
                              "position inside the file's head",
                              HDBERR_MEAN_DIR_FULL, HDBERR_MEAN_DIR_GONE};

// Class 1 of the part: the header's class-1 code.
bool ServesSecondClass(uint8_t code, const TPHeaderFrame* header) { return code == header->Fields().MeanPrecision1; }

// The block of the mean statistics a manager counts in: 1 where its directories and its frames
// share one file (a single file, a one-file part, a long-time mean part), else 0.
uint8_t StatisticsSlot(const Common::TPFileStream* directoryStream, const Common::TPFileStream* meanStream) {
  return directoryStream == meanStream ? 1 : 0;
}

}  // namespace

void HDBMeanValueFrameManagerStartup() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { TPMeanValueFrameManager::Steps::Register(TPCommandStepTag::MeanValueFrameManager_LoadDirDone); });
}

TPMeanValueFrameManager::TPMeanValueFrameManager(TPHistoricalDataBase* database, TPMeanValueClass* meanClass,
                                                 TPHeaderFrame* header, Common::TPFileStream* directoryStream,
                                                 Common::TPFileStream* meanStream, uint8_t code)
    : TPContainerIndex(database, database->MeanStatistics[StatisticsSlot(directoryStream, meanStream)].Index, kNames,
                       &database->MeanStatistics[StatisticsSlot(directoryStream, meanStream)].EntriesSkipped),
      class_(meanClass),
      header_(header),
      directoryStream_(directoryStream),
      meanStream_(meanStream),
      code_(code),
      interval_(code < Client::kTimeBaseCodeCount ? Client::TimeBaseIntervals[code] : 1),
      secondClass_(ServesSecondClass(code, header)),
      statisticsSlot_(StatisticsSlot(directoryStream, meanStream)) {
  HDBMeanValueFrameManagerStartup();
}

TPMeanValueFrameManager::~TPMeanValueFrameManager() { DestroyIndex(); }

// --- The header's fields of the class.

int64_t TPMeanValueFrameManager::FirstDirPosition() {
  return secondClass_ ? header_->Fields().FirstMeanDirPosition1 : header_->Fields().FirstMeanDirPosition0;
}

int32_t TPMeanValueFrameManager::DirCount() {
  return secondClass_ ? header_->Fields().MeanDirCount1 : header_->Fields().MeanDirCount0;
}

void TPMeanValueFrameManager::SetDirCount(int32_t count) { header_->SetMeanDirCount(secondClass_ ? 1 : 0, count); }

void TPMeanValueFrameManager::SetFirstDirPosition(int64_t position) {
  header_->SetFirstMeanDirPosition(secondClass_ ? 1 : 0, position);
}

// --- Directory frames.

std::unique_ptr<TPMeanFrameDirFrame> TPMeanValueFrameManager::NewDirFrame(int16_t number) {
  return std::make_unique<TPMeanFrameDirFrame>(database_, this, directoryStream_, GetDirFrameCapacity(),
                                               secondClass_ ? 1 : 0, number, statisticsSlot_);
}

std::unique_ptr<TPMeanFrameDirFrame> TPMeanValueFrameManager::DirFrameAt(int64_t position) {
  return std::make_unique<TPMeanFrameDirFrame>(database_, this, directoryStream_, position, statisticsSlot_);
}

// Besides entries that cannot key the maps: later steps compute a slice's end + 1 and begin - 1,
// and a frame lies behind the file's signature.
bool TPMeanValueFrameManager::IsEntryDamaged(const SPFrameDirEntry& entry) {
  return entry.ChannelId == 0 || entry.Begin > entry.End || entry.Begin == INT64_MIN || entry.End == INT64_MAX ||
         entry.FrameNumber < 0 || entry.Position < kFileSignatureSize;
}

int32_t TPMeanValueFrameManager::GetDirFrameCapacity() {
  return DirFrameCapacity(database_, kSingleFileSlots, database_->OnePartFiles ? kOneFilePartSlots : kPartSlots,
                          DirCount());
}

// --- Containers.

TPChannelMeanValueContainer* TPMeanValueFrameManager::MakeContainer(int64_t channelId, SPMeanValueContainerInfo& info,
                                                                    int64_t limit, int16_t number) {
  auto* container = new TPChannelMeanValueContainer(database_, this, meanStream_, code_, secondClass_ ? 1 : 0, number,
                                                    channelId, &info, limit, statisticsSlot_);
  CountContainer(1);
  return container;
}

void TPMeanValueFrameManager::CountContainer(int32_t delta) { class_->AddContainerCount(delta); }

// Holds no records, no frames and no deferred values, is stored and saved, and nothing waits
// for it.
bool TPMeanValueFrameManager::IsIdle(TPChannelMeanValueContainer& container) {
  return !container.HasContents() && container.GetFrameCount() == 0 && container.GetDeferredCount() == 0 &&
         container.GetInfo()->Stored && !container.IsModified() && !container.HasPendingReads() &&
         container.GetLoadTicket() == 0 && !container.IsSavePending();
}

TPChannelMeanValueContainer* TPMeanValueFrameManager::GetWriteContainer(int64_t channelId, int64_t time) {
  if (!IsLoaded()) return nullptr;
  if (TPChannelMeanValueContainer* cached = CachedWriteContainer(channelId, time)) return cached;
  return FindWriteContainer(channelId, time);
}

// A new slice begins at the value's interval, or right behind the slice before when the gap is
// below 30 intervals; its container ends before the next slice (or the part's end). The number
// the container sizes its frames by is 0 for a channel's first slice, else the channel's count
// of slices.
TPChannelMeanValueContainer* TPMeanValueFrameManager::FindWriteContainer(int64_t channelId, int64_t time) {
  bool made = false;
  SPMeanValueContainerList& list = ChannelList(channelId, made);
  CacheList(channelId, &list);
  TPSlice candidate;
  if (TPChannelMeanValueContainer* joined = JoinSlice(channelId, list, time, candidate)) return joined;
  int64_t begin = time;
  if (candidate != list.Slices.end()) {
    const SPMeanValueContainerInfo& before = candidate->second;
    const __int128 behind = static_cast<__int128>(time) - before.End;
    if (time >= before.Begin && behind < static_cast<__int128>(kGapIntervals) * interval_) begin = before.End + 1;
  }
  begin = FloorToMultiple(begin, interval_);
  const auto [slice, inserted] = InsertSlice(list, begin, made);
  SPMeanValueContainerInfo& info = slice->second;
  if (!inserted) {
    // Only slices read from a damaged directory meet an existing begin.
    TPChannelMeanValueContainer* container = ContainerFor(channelId, info, TPUse::Write);
    SetWriteCache(list, slice);
    return container;
  }
  info.End = static_cast<int64_t>(std::min<__int128>(static_cast<__int128>(begin) + interval_ - 1, INT64_MAX));
  SetWriteCache(list, slice);
  const auto number = static_cast<int16_t>(made ? 0 : std::min<size_t>(list.Slices.size(), INT16_MAX));
  info.MeanContainer = MakeContainer(channelId, info, list.WriteCacheEnd, number);
  list.WriteCacheContainer = info.MeanContainer;
  return info.MeanContainer;
}

// --- The mean class.

bool TPMeanValueFrameManager::AddClassValue(TPValue* value) { return class_->AddValue(value); }

int64_t TPMeanValueFrameManager::GetPartEnd() { return class_->GetPartEnd(); }

int TPMeanValueFrameManager::SearchChannelPreValues(int wait, int64_t groupId, int64_t time, int64_t channelId) {
  return class_->SearchChannelPreValues(wait, groupId, time, channelId);
}

int32_t TPMeanValueFrameManager::GetFileVersion() { return class_->GetFileVersion(); }

}  // namespace HDB
