#pragma once
// TPFrameReleaseList: the places that frames of a file object left when they moved, kept until
// a flush has put the frames at their new places, and the entries that name those places, on
// the disk; then free-space (align) frames are laid over the old places. Until then a crash
// leaves every entry on disk naming a frame that is still there. A frame whose stream is
// registered with a list hands the place it left to the list (when its write has been done)
// instead of freeing it at once.
//
// Ownership: the file object owns the list and the streams it registers; it unregisters a
// stream before the stream goes.
// Threads: Register, Unregister, Defer and Advance on the database thread, Release on the IO
// thread; the registry of all lists and each list's places are guarded by mutexes.
#include <cstdint>
#include <mutex>
#include <vector>

#include "Common/Streams/TPFileStream.h"

namespace HDB {

class TPFrameReleaseList {
 public:
  TPFrameReleaseList() = default;
  // Unregisters the list's streams and forgets their places.
  ~TPFrameReleaseList();
  TPFrameReleaseList(const TPFrameReleaseList&) = delete;
  TPFrameReleaseList& operator=(const TPFrameReleaseList&) = delete;

  // Frames moving in `stream` leave their old places to this list from now on.
  void Register(Common::TPFileStream* stream);
  // Forgets the stream and the places left in it.
  void Unregister(Common::TPFileStream* stream);
  // The list of the stream; null for a stream that no list took.
  static TPFrameReleaseList* Find(const Common::TPFileStream* stream);

  // A frame left `size` bytes at `position` of `stream`.
  void Defer(Common::TPFileStream* stream, int64_t position, uint32_t size);
  // The generation of the places deferred so far (from 1); later places get the next one.
  uint64_t Advance();
  // Lays a free-space frame over each place deferred up to generation `upTo` and forgets them;
  // a place whose frame cannot be written is logged and forgotten (the old copy stays).
  void Release(uint64_t upTo);
  // The places not yet released.
  size_t GetCount() const;
  // The registered streams.
  std::vector<Common::TPFileStream*> Streams() const;

 private:
  struct SPPlace {
    Common::TPFileStream* stream;
    int64_t position;
    uint32_t size;
    uint64_t generation;
  };

  mutable std::mutex lock_;
  std::vector<SPPlace> places_;                 // guarded by lock_
  std::vector<Common::TPFileStream*> streams_;  // guarded by lock_
  uint64_t generation_ = 1;                     // guarded by lock_
};

}  // namespace HDB
