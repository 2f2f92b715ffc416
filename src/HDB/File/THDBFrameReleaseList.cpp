#include "HDB/File/THDBFrameReleaseList.h"

#include <algorithm>
#include <unordered_map>

#include "Common/Runtime/TPLog.h"
#include "HDB/File/THDBFileFrame.h"

namespace HDB {

namespace {

// Which list takes the old places of the frames of each stream.
std::mutex registryLock;
std::unordered_map<const Common::TPFileStream*, TPFrameReleaseList*>& Registry() {
  static auto* registry = new std::unordered_map<const Common::TPFileStream*, TPFrameReleaseList*>;
  return *registry;
}

}  // namespace

TPFrameReleaseList::~TPFrameReleaseList() {
  const std::lock_guard<std::mutex> hold(registryLock);
  for (Common::TPFileStream* stream : streams_) Registry().erase(stream);
}

void TPFrameReleaseList::Register(Common::TPFileStream* stream) {
  if (!stream) return;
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
  std::erase_if(places_, [stream](const SPPlace& place) { return place.stream == stream; });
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
  return generation_++;
}

void TPFrameReleaseList::Release(uint64_t upTo) {
  std::vector<SPPlace> due;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto kept = std::stable_partition(places_.begin(), places_.end(),
                                            [upTo](const SPPlace& place) { return place.generation > upTo; });
    due.assign(kept, places_.end());
    places_.erase(kept, places_.end());
  }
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

size_t TPFrameReleaseList::GetCount() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return places_.size();
}

}  // namespace HDB
