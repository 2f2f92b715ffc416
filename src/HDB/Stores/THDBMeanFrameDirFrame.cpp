/*
 * Fits the common directory frame to a mean class. The constructors choose the counters by
 * statistics slot, and a new frame also gets its mean class in the header; AddEntry settles
 * position and open end before the base fills a slot, and TellWritten reports the written place to
 * the owner.
 */
#include "HDB/Stores/THDBMeanFrameDirFrame.h"

#include "HDB/Engine/THDBDataBase.h"

namespace HDB {

namespace {

// Bytes of the frame header: the mean class and the packing flag.
constexpr size_t kClassByte = 40;
constexpr size_t kPackedByte = 41;

SPValueIndexStatistics* IndexStatistics(TPHistoricalDataBase* database, uint8_t statisticsSlot) {
  // The mask keeps the index at 0 or 1 whatever slot number comes in; without a database nothing
  // is counted.
  return database ? &database->MeanStatistics[statisticsSlot & 1].Index : nullptr;
}

}  // namespace

// A capacity at or above kCapacityLimit is cut to one below it.
TPMeanFrameDirFrame::TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner,
                                         Common::TPFileStream* stream, int32_t capacity, uint8_t meanClass,
                                         int16_t frameNumber, uint8_t statisticsSlot)
    : TPDirFrameBase(database, stream, ftMeanFrameDir, IndexStatistics(database, statisticsSlot), kPackedByte,
                     capacity < kCapacityLimit ? capacity : kCapacityLimit - 1, frameNumber),
      owner_(owner) {
  // Any class other than 0 is stored as 1.
  PresetHeader([&](SPFrameHeader& header) { header.TypeSpecific[kClassByte - 24] = meanClass ? 1 : 0; });
  SetTimes(Clock());
}

TPMeanFrameDirFrame::TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner,
                                         Common::TPFileStream* stream, int64_t position, uint8_t statisticsSlot)
    : TPDirFrameBase(database, stream, ftMeanFrameDir, IndexStatistics(database, statisticsSlot), kPackedByte,
                     position),
      owner_(owner) {
  SetTimes(Clock());
}

TPMeanFrameDirFrame::~TPMeanFrameDirFrame() { EndCommands(); }

int TPMeanFrameDirFrame::AddEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId) {
  const bool first = frameNumber == 0;
  // Frame 0 takes its position from a field of its own; only this frame can carry the open end.
  const int64_t position = first ? info.FirstFramePosition : info.FramePosition(frameNumber);
  const int index = FillEntry(info, frameNumber, channelId, position, first && info.OpenEnd, HDBERR_MEAN_DIR_FULL);
  // An unknown position is recorded as 0, in the info as well.
  if (index >= 0 && !first && position == 0) info.SetFramePosition(frameNumber, 0);
  return index;
}

void TPMeanFrameDirFrame::TellWritten(int32_t number, int64_t position) {
  if (owner_) owner_->MeanDirFrameWritten(number, position);
}

}  // namespace HDB
