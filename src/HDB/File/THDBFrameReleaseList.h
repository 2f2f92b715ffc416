#pragma once
// TPFrameReleaseList: the places that frames of a file object left when they moved, kept until
// a flush has put the frames at their new places, and the entries that name those places, on
// the disk; then free-space (align) frames are laid over the old places. Until then a crash
// leaves every entry on disk naming a frame that is still there. A frame whose stream is
// registered with a list hands the place it left to the list (when its write has been done)
// instead of freeing it at once.
// The list also holds the file object's save pass: while a pass is open, writes in place that
// name other frames are kept here (reads of frames see them) and written at the pass's end,
// behind one data sync of the files that received appended frames in the pass.
//
// Ownership: the file object owns the list and the streams it registers; it writes what a
// pass kept and unregisters a stream before the stream goes.
// Threads: Register, Unregister, Defer, Advance and BeginSavePass on the database thread,
// Release on the IO thread, the rest on any thread; the registry of all lists and each list's
// places, pass and kept writes are guarded by mutexes; applyLock_ is taken before lock_.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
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

  // A write kept by an open save pass.
  struct SPKeptWrite {
    Common::TPFileStream* stream;
    int64_t offset;
    std::string bytes;
  };
  // Opens a save pass (passes nest) and counts it in `opened`, the owner's count of the passes
  // it opened; EndSavePass closes one of them, when `opened` counts one.
  void BeginSavePass(std::atomic<int>& opened);
  void EndSavePass(std::atomic<int>& opened);
  // Keeps the writes, in order, when a pass is open; false (nothing kept) when none is.
  bool KeepWrites(std::vector<SPKeptWrite>&& writes);
  // Lays the kept bytes of `stream` over what was read from `offset` into `buffer`.
  void OverlayKept(const Common::TPFileStream* stream, int64_t offset, void* buffer, int64_t count) const;
  // Hands the kept writes, in order, to `write` (which answers a result) and forgets them; one
  // caller at a time, so that a later write never lands before an earlier kept one.
  template <class Write>
  int WriteKept(Write&& write) {
    const std::lock_guard<std::mutex> applying(applyLock_);
    std::vector<SPKeptWrite> kept;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      kept = kept_;
    }
    if (kept.empty()) return 0;
    const int result = write(kept);
    const std::lock_guard<std::mutex> hold(lock_);
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(kept.size()));
    return result;
  }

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
  int savePasses_ = 0;                          // guarded by lock_
  std::vector<SPKeptWrite> kept_;               // guarded by lock_
  std::mutex applyLock_;                        // held while kept writes are written
};

}  // namespace HDB
