/*
 * Sets the read buffer's limits and hands its values over. MoveTo splices the whole list away, so
 * it must itself zero the count, byte total and first time that described those values, and drop
 * both flags.
 */
#include "HDB/Read/THDBReadValueBuffer.h"

#include <limits>

namespace HDB {

TPReadValueBuffer::TPReadValueBuffer(int64_t groupId, TPHDBReadChannelGroup* group)
    : SPReadGroupHold(group), TPMeanValueBuffer(groupId, group, false) {
  SetHardBytes(std::numeric_limits<int64_t>::max());
}

void TPReadValueBuffer::SetFullCount(int32_t count) {
  SetMaxSize(count);
  SetHardBytes(std::numeric_limits<int64_t>::max());
}

void TPReadValueBuffer::MoveTo(Common::TPValueList& target) {
  OwnerFlag = false;
  Modified = false;
  target.splice(target.end(), values_);
  count_ = 0;
  bytes_ = 0;
  firstTime_ = 0;
}

void TPReadValueBuffer::Clear() {
  TPMeanValueBuffer::Clear();
  BlockSizes.clear();
}

}  // namespace HDB
