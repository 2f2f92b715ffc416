/*
 * Keeps the frame positions of one slice: a single field is enough until SetFramePosition first
 * runs, then a map takes over, whose bytes stay charged to HDBObjectMemory until the entry is
 * destroyed.
 */
#include "HDB/Stores/THDBValueContainerInfo.h"

#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

constexpr int64_t kListCharge = 32;
constexpr int64_t kPositionCharge = 32;

}  // namespace

SPValueContainerInfo::~SPValueContainerInfo() {
  if (FramePositions) {
    HDBObjectMemory.fetch_sub(kListCharge + kPositionCharge * static_cast<int64_t>(FramePositions->size()));
  }
}

void SPValueContainerInfo::SetFramePosition(int16_t frameNumber, int64_t position) {
  if (!FramePositions) {
    FramePositions = std::make_unique<TPFramePositionList>();
    HDBObjectMemory.fetch_add(kListCharge);
    if (FirstFramePosition != 0) {
      FramePositions->emplace(0, FirstFramePosition);
      HDBObjectMemory.fetch_add(kPositionCharge);
    }
  }
  // Only a new frame number is charged; a repeated one just overwrites its position. On an entry
  // without a list and with FirstFramePosition 4096, setting frame 1 charges 32 + 32 + 32 = 96
  // bytes, as the destructor gives back.
  if (FramePositions->insert_or_assign(frameNumber, position).second) HDBObjectMemory.fetch_add(kPositionCharge);
}

int64_t SPValueContainerInfo::FramePosition(int16_t frameNumber) const {
  if (FramePositions) {
    const auto found = FramePositions->find(frameNumber);
    if (found != FramePositions->end()) return found->second;
  }
  return frameNumber == 0 ? FirstFramePosition : 0;
}

}  // namespace HDB
