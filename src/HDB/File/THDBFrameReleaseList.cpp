/*
 * Keeps two kinds of pending work for a file object: old frame places waiting to be freed, and
 * writes held back during a save pass. A process-wide map leads from a stream to its list. Places
 * are stamped with the current generation; Advance closes that generation and Release later frees
 * the places up to a given one. Kept writes are collected while a pass is open and laid over reads
 * until WriteKept has handed them on.
 */
#include "HDB/File/THDBFrameReleaseList.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "Common/Runtime/TPLog.h"
#include "HDB/File/THDBFileFrame.h"

namespace HDB {

namespace {

// Which list takes the old places of the frames of each stream.
std::mutex registryLock;
std::unordered_map<const Common::TPFileStream*, TPFrameReleaseList*>& Registry() {
  // Never deleted, so a list destroyed during program exit still finds a live map. Callers hold
  // registryLock.
  static auto* registry = new std::unordered_map<const Common::TPFileStream*, TPFrameReleaseList*>;
  return *registry;
}

}  // namespace

TPFrameReleaseList::~TPFrameReleaseList() {
  // Only the registry lock is taken, so no other call may still be using the list.
  const std::lock_guard<std::mutex> hold(registryLock);
  for (Common::TPFileStream* stream : streams_) Registry().erase(stream);
}

void TPFrameReleaseList::Register(Common::TPFileStream* stream) {
  if (!stream) return;
  // The registry lock comes before lock_, here and in Unregister; the opposite order in one of
  // them could deadlock.
  const std::lock_guard<std::mutex> registry(registryLock);
  const std::lock_guard<std::mutex> hold(lock_);
  if (std::find(streams_.begin(), streams_.end(), stream) != streams_.end()) return;
  Registry()[stream] = this;
  streams_.push_back(stream);
}

void TPFrameReleaseList::Unregister(Common::TPFileStream* stream) {
  const std::lock_guard<std::mutex> registry(registryLock);
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = std::find(streams_.begin(), streams_.end(), stream);
  if (found == streams_.end()) return;
  streams_.erase(found);
  Registry().erase(stream);
  // Entries left behind would keep a pointer to a stream that may be gone. The kept writes are
  // dropped unwritten, so they must be written before this call.
  std::erase_if(places_, [stream](const SPPlace& place) { return place.stream == stream; });
  std::erase_if(kept_, [stream](const SPKeptWrite& write) { return write.stream == stream; });
}

TPFrameReleaseList* TPFrameReleaseList::Find(const Common::TPFileStream* stream) {
  const std::lock_guard<std::mutex> registry(registryLock);
  const auto found = Registry().find(stream);
  return found == Registry().end() ? nullptr : found->second;
}

void TPFrameReleaseList::Defer(Common::TPFileStream* stream, int64_t position, uint32_t size) {
  const std::lock_guard<std::mutex> hold(lock_);
  places_.push_back({stream, position, size, generation_});
}

uint64_t TPFrameReleaseList::Advance() {
  const std::lock_guard<std::mutex> hold(lock_);
  // Returns the generation being closed: places deferred under 1 are covered by the returned 1,
  // later ones get 2, and Release(1) leaves those waiting.
  return generation_++;
}

void TPFrameReleaseList::Release(uint64_t upTo) {
  std::vector<SPPlace> due;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Places newer than `upTo` move to the front and stay; the due ones form the tail, both in
    // their old order.
    const auto kept = std::stable_partition(places_.begin(), places_.end(),
                                            [upTo](const SPPlace& place) { return place.generation > upTo; });
    due.assign(kept, places_.end());
    places_.erase(kept, places_.end());
  }
  // The writing happens outside the lock, so Defer need not wait for the disk. Unregister cannot
  // reach the copies in `due`, so their streams must live until the loop ends.
  for (const SPPlace& place : due) {
    int error = 0;
    if (TPFileFrame::WriteFreeSpace(*place.stream, place.position, place.size, &error)) continue;
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, error, LOG_FLAG_DEBUG,
              "The place a frame left at %lld in %s could not be freed; the old copy stays",
              static_cast<long long>(place.position), place.stream->FileName().c_str());
  }
}

std::vector<Common::TPFileStream*> TPFrameReleaseList::Streams() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return streams_;
}

void TPFrameReleaseList::BeginSavePass(std::atomic<int>& opened) {
  const std::lock_guard<std::mutex> hold(lock_);
  ++savePasses_;
  opened.fetch_add(1);
}

void TPFrameReleaseList::EndSavePass(std::atomic<int>& opened) {
  const std::lock_guard<std::mutex> hold(lock_);
  int open = opened.load();
  // Lowers `opened` only while it is positive; a failed exchange reloads `open`. Afterwards `open`
  // holds the count before the decrement: 1 means this call closed a pass, 0 that there was none
  // to close, and savePasses_ stays. The kept writes remain in the list either way.
  while (open > 0 && !opened.compare_exchange_weak(open, open - 1)) {
  }
  if (open > 0) savePasses_ = std::max(savePasses_ - 1, 0);
}

bool TPFrameReleaseList::KeepWrites(std::vector<SPKeptWrite>&& writes) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Tested under the same lock as the append, so the pass cannot close in between. On false the
  // caller's writes have not been moved from.
  if (savePasses_ == 0) return false;
  std::move(writes.begin(), writes.end(), std::back_inserter(kept_));
  return true;
}

void TPFrameReleaseList::OverlayKept(const Common::TPFileStream* stream, int64_t offset, void* buffer,
                                     int64_t count) const {
  const std::lock_guard<std::mutex> hold(lock_);
  auto* bytes = static_cast<char*>(buffer);
  // Goes in the order the writes were kept, so where two overlap the later bytes win.
  for (const SPKeptWrite& write : kept_) {
    if (write.stream != stream) continue;
    // Cuts the write to the part that was read: for 50 bytes read from 100 and a 20-byte write at
    // 140, the range is 140 to 150, and its first 10 bytes land at buffer position 40. Without an
    // overlap `begin` is not below `end` and nothing is copied.
    const int64_t begin = std::max(offset, write.offset);
    const int64_t end = std::min(offset + count, write.offset + static_cast<int64_t>(write.bytes.size()));
    if (begin < end) std::memcpy(bytes + (begin - offset), write.bytes.data() + (begin - write.offset), end - begin);
  }
}

size_t TPFrameReleaseList::GetCount() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return places_.size();
}

}  // namespace HDB
