#pragma once
// The directory entry of one time slice of a channel in a part's value index: the slice's time
// range, where its value frames lie in the value stream, where the entry of its frame 0 lies in
// the frame directory, and its container while one exists. The value index owns the entries
// (for its whole life); a container keeps a pointer to its own. Database thread only.
#include <cstdint>
#include <map>
#include <memory>

#include "Common/Memory/TPMemManagerAllocator.h"

namespace HDB {

class TPChannelValueContainer;

// Frame number -> file position of the value frames of a slice.
using TPFramePositionList = std::map<int16_t, int64_t, std::less<int16_t>,
                                     Common::TPMemManagerAllocator<std::pair<const int16_t, int64_t>>>;

// A directory index: directory frame number x 2^20 + entry index; below 0 none.
inline constexpr int kDirIndexShift = 20;
inline constexpr int32_t kDirEntryMask = 0xFFFFF;

struct SPValueContainerInfo {
  SPValueContainerInfo() = default;
  // Gives the position list's charge back.
  ~SPValueContainerInfo();
  SPValueContainerInfo(const SPValueContainerInfo&) = delete;
  SPValueContainerInfo& operator=(const SPValueContainerInfo&) = delete;

  // Sets the position of a frame in the list, making the list (with frame 0 when its position
  // is known) when there is none; HDBObjectMemory is charged 32 bytes for the list and 32 per
  // position.
  void SetFramePosition(int16_t frameNumber, int64_t position);
  // The position of a frame: from the list, or the first frame position for frame 0; 0 unknown.
  int64_t FramePosition(int16_t frameNumber) const;

  int64_t Begin = 0;
  int64_t End = 0;                 // inclusive; a growing slice raises it with its values
  int64_t FirstFramePosition = 0;  // frame 0 in the value stream; 0: not written
  // Every frame of a slice with more than one (frame 0 included); null otherwise.
  std::unique_ptr<TPFramePositionList> FramePositions;
  int32_t DirectoryIndex = -1;  // the entry of frame 0 in the frame directory
  TPChannelValueContainer* Container = nullptr;  // owned by the value index; null while none
  bool OpenEnd = false;          // the slice grows: it takes any later time
  bool Stored = false;           // the slice has frames in the file and is listed
  bool DirUpdateQueued = false;  // its entry is queued for rewriting
};

}  // namespace HDB
