#pragma once
// TPReadValueBuffer: the read buffer of one read group, a mean-value buffer bound to the group
// without hold-back. It takes every value the read steps hand over (no hard byte limit: every
// step waits for the drain, so the buffer holds at most its full count and one step), and keeps
// the read's state beside the values: the wait ticket (OwnerWord), the has-new-values flag
// (Modified), the new-data-signalled flag (OwnerFlag) and the expected count.
//
// Ownership: the database owns the buffer; the buffer holds one reference on its group, given
// back by its destructor. Threads: every call under the database's "DataBaseRead".
#include <cstdint>
#include <vector>

#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "HDB/Read/THDBReadChannelGroup.h"

namespace HDB {

// The buffer's reference on its group, given back after the buffer's values and interval state.
struct SPReadGroupHold {
  explicit SPReadGroupHold(TPHDBReadChannelGroup* group) : HeldGroup(group) {}
  ~SPReadGroupHold() { Client::TPChannelGroup::Release(HeldGroup); }
  SPReadGroupHold(const SPReadGroupHold&) = delete;
  SPReadGroupHold& operator=(const SPReadGroupHold&) = delete;
  TPHDBReadChannelGroup* HeldGroup;
};

class TPReadValueBuffer : private SPReadGroupHold, public Common::TPMeanValueBuffer {
 public:
  // Takes over one reference on `group`.
  TPReadValueBuffer(int64_t groupId, TPHDBReadChannelGroup* group);

  // The full count: count limit and nominal bytes as SetMaxSize gives them, no hard limit.
  void SetFullCount(int32_t count);
  // Fuller than the count limit or the nominal bytes.
  bool IsFull() const { return Count() > ValueLimit() || Bytes() > NominalBytes(); }
  // Moves every value to the end of `target`, as CopyTo with move does.
  void MoveTo(Common::TPValueList& target);
  // Cleared for a new read: no values, no block record.
  void Clear() override;

  TPHDBReadChannelGroup* Group() const { return HeldGroup; }
  int WaitTicket() const { return static_cast<int>(OwnerWord); }

  // Records a value block's size among the first kBlockRecord since the last Clear; a long
  // read records no more, so the record stays small whatever the read's size.
  void NoteBlock(int32_t count) {
    if (BlockSizes.size() < kBlockRecord) BlockSizes.push_back(count);
  }

  static constexpr size_t kBlockRecord = 4'096;
  int32_t ExpectedCount = 0;  // 0: no limit; set to 0 once the read has passed it
  uint32_t Signals = 0;       // new-data signals given
  std::vector<int32_t> BlockSizes;
};

}  // namespace HDB
