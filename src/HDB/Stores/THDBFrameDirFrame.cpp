/*
 * Fits the common directory frame to the value index. The constructors give the base the frame
 * type, the place of the packing byte and the database's index counters; AddEntry passes a value
 * frame's data to the base's slot filling. Once a frame has been written, TellWritten takes its
 * position back to the index.
 */
#include "HDB/Stores/THDBFrameDirFrame.h"

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Stores/THDBValueFrameManager.h"

namespace HDB {

namespace {

// The packing flag's byte of the frame header.
constexpr size_t kPackedByte = 40;

SPValueIndexStatistics* IndexStatistics(TPHistoricalDataBase* database) {
  return database ? &database->IndexStatistics : nullptr;
}

}  // namespace

TPFrameDirFrame::TPFrameDirFrame(TPHistoricalDataBase* database, TPValueFrameManager* index,
                                 Common::TPFileStream* stream, int32_t capacity, int16_t frameNumber)
    : TPDirFrameBase(database, stream, ftFrameDir, IndexStatistics(database), kPackedByte, capacity, frameNumber),
      index_(index) {}

TPFrameDirFrame::TPFrameDirFrame(TPHistoricalDataBase* database, TPValueFrameManager* index,
                                 Common::TPFileStream* stream, int64_t position)
    : TPDirFrameBase(database, stream, ftFrameDir, IndexStatistics(database), kPackedByte, position), index_(index) {}

// Called here and not left to the base: in the base's destructor a virtual call would no longer
// reach TellWritten of this class.
TPFrameDirFrame::~TPFrameDirFrame() { EndCommands(); }

int TPFrameDirFrame::AddEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId) {
  return FillEntry(info, frameNumber, channelId, info.FramePosition(frameNumber), frameNumber == 0 && info.OpenEnd,
                   HDBERR_DIR_FRAME_FULL);
}

void TPFrameDirFrame::TellWritten(int32_t number, int64_t position) {
  if (index_) index_->DirFrameWritten(number, position);
}

}  // namespace HDB
