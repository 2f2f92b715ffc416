#pragma once
// The side of a value container that its value frames call (TPChannelValueFrame): the
// container implements it. A frame reaches its container only through these calls.
//
// Threads: every call comes from the database thread, except GetChannelId and InsertValue,
// which a frame's decoding calls on the unpack thread while the container keeps the frame out
// of use (the container then touches its values on no other thread).
#include <cstdint>

#include "Common/Values/TPValue.h"

namespace HDB {

class TPChannelValueFrame;

class TPValueFrameOwner {
 public:
  TPValueFrameOwner(const TPValueFrameOwner&) = delete;
  TPValueFrameOwner& operator=(const TPValueFrameOwner&) = delete;

  // The channel whose values the container keeps.
  virtual int64_t GetChannelId() = 0;
  // Whether the container is the open last one of its channel, still growing in time.
  virtual bool IsGrowing() = 0;
  // The byte estimate at which the current frame closes itself.
  virtual uint32_t GetFrameSize() = 0;
  // Bytes of the values the container holds, and the amount beyond which a growing
  // container's frame closes itself.
  virtual uint32_t GetValueBytes() = 0;
  virtual int32_t GetMemoryThreshold() = 0;
  // Asks for a save of the container; a ticket to wait for, the wait, or a negative result.
  virtual int SaveToFile(int waitTicket) = 0;
  // Ends the container's growth: its next values of later times go to another container.
  virtual void StopGrowing() = 0;
  // Hands back a value that did not fit into the frame; the container puts it into a new
  // frame and takes over the caller's reference when it answers true.
  virtual bool AddValueToFrame(Client::TPValue* value) = 0;
  // After the first write of a new frame: the container records where the frame lies.
  virtual bool FrameWritten(TPChannelValueFrame* frame) = 0;
  // What inserted values add to the counts; the caller applies them once for many values.
  struct SPInsertCounts {
    int memory = 0;       // value memory (HDBValueMemory)
    int valueBytes = 0;   // the container's value bytes
    int objectBytes = 0;  // the container's object bytes
  };
  // A decoded value: the container keeps what it wants of it (a compact copy or a reference
  // of its own) and adds what that counts to `counts`; false when it kept nothing. The caller
  // keeps its reference.
  virtual bool InsertValue(Client::TPValue* value, SPInsertCounts& counts) = 0;
  // Adds the container's own bytes of `counts` (not the value memory); owners that count no
  // bytes of their own leave it empty.
  virtual void ApplyInsertCounts(const SPInsertCounts& /*counts*/) {}
  // Adds to (or, negative, takes from) the bytes the container counts for its objects.
  virtual void ChangeObjectBytes(int32_t bytes) = 0;
  // The format version of the part file that holds the frames (20 to 23).
  virtual int32_t GetFileVersion() = 0;
  // Raises the part's format version (its file signatures are rewritten); false when the
  // signatures could not be written, which is a fatal file error of the database.
  virtual bool RaiseFileVersion(int32_t version) = 0;

 protected:
  TPValueFrameOwner() = default;
  ~TPValueFrameOwner() = default;
};

}  // namespace HDB
