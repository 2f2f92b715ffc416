#pragma once
// Power-cut images from the file seam's record: the files as the recorded calls left them up to
// a call k, reduced to what a power cut behind k may have left on the disk. Each file holds what
// it held at its last completed data sync before k; each 4 KiB page written or resized since is
// kept or dropped by a seeded choice. With folder entries, a name created or removed after the
// last completed sync of its folder is seeded present or absent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HDB/File/THDBFileFrame.h"
#include "support/FileRecordSupport.h"

namespace PowerCuts {

using TestSupport::RecordedCall;

constexpr int64_t kPage = 4096;

// The folder a recorded path lies in.
inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Whether a recorded call completed: it has an outcome, not a failure (no result, an error;
// the error of a success is a stale errno).
inline bool Completed(const RecordedCall& call) { return call.ended != 0 && !(call.result <= 0 && call.error != 0); }

// The files as the recorded calls leave them, call by call; which bytes were ever written
// (the frames' places), and the frames found where writes began.
class SPReplay {
 public:
  // Applies the call; true for a write that overwrote bytes written before (in place).
  bool Apply(const RecordedCall& call) {
    if (call.operation != "create" && call.operation != "setsize" && call.operation != "write") return false;
    std::string& bytes = files_[call.path];
    if (call.operation == "create") bytes.clear();
    if (call.operation == "setsize") bytes.resize(static_cast<size_t>(call.offset));
    if (call.operation != "write" || call.result <= 0) return false;
    const auto end = static_cast<size_t>(call.offset + call.result);
    if (bytes.size() < end) bytes.resize(end);
    std::memcpy(bytes.data() + call.offset, call.bytes.data(), static_cast<size_t>(call.result));
    const bool inPlace = MarkWritten(written_[call.path], call.offset, call.offset + call.result);
    NoteFrame(call.path, call.offset);
    return inPlace;
  }

  // The frame the offset lies in (its place and header); null outside every frame found.
  const std::pair<const int64_t, HDB::SPFrameHeader>* FrameAt(const std::string& path, int64_t offset) const {
    const auto frames = frames_.find(path);
    if (frames == frames_.end()) return nullptr;
    auto frame = frames->second.upper_bound(offset);
    if (frame == frames->second.begin()) return nullptr;
    --frame;
    if (offset >= frame->first + static_cast<int64_t>(frame->second.MaximumSize)) return nullptr;
    return &*frame;
  }

  // Whether the write lies in a frame that names other frames.
  bool NamesFrames(const RecordedCall& call) const {
    const auto* frame = FrameAt(call.path, call.offset);
    if (!frame) return false;
    switch (frame->second.FrameType) {
      case HDB::ftHeader:
      case HDB::ftFileDir:
      case HDB::ftFrameDir:
      case HDB::ftMeanFrameDir:
        return true;
      default:
        return call.offset == frame->first && frame->second.NextFrame != 0;
    }
  }

  const std::map<std::string, std::string>& Files() const { return files_; }

 private:
  // Adds [from, to) to the written ranges (begin: end, apart and not touching); true when any of
  // it lay in them.
  static bool MarkWritten(std::map<int64_t, int64_t>& ranges, int64_t from, int64_t to) {
    bool overlaps = false;
    auto next = ranges.upper_bound(from);
    if (next != ranges.begin() && std::prev(next)->second >= from) {
      const auto before = std::prev(next);
      overlaps = before->second > from;
      from = before->first;
      to = std::max(to, before->second);
      ranges.erase(before);
    }
    for (; next != ranges.end() && next->first <= to; next = ranges.erase(next)) {
      overlaps = overlaps || next->first < to;
      to = std::max(to, next->second);
    }
    ranges[from] = to;
    return overlaps;
  }

  void NoteFrame(const std::string& path, int64_t offset) {
    const std::string& bytes = files_[path];
    if (offset + HDB::kFrameHeaderSize > static_cast<int64_t>(bytes.size())) return;
    HDB::SPFrameHeader header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.FrameMarker == HDB::kFrameMarker) frames_[path][offset] = header;
  }

  std::map<std::string, std::string> files_;
  std::map<std::string, std::map<int64_t, int64_t>> written_;  // by path: the ranges ever written
  std::map<std::string, std::map<int64_t, HDB::SPFrameHeader>> frames_;
};

// What a power cut left.
struct SPImage {
  std::map<std::string, std::string> files;  // by recorded path: the files present
  // The pages that in-place writes since the file's last sync touched were partly kept and
  // partly dropped in some file: frames rewritten in place may be torn.
  bool torn = false;
  // "<file name end> type <frame type>" of the frames rewritten in place on such pages.
  std::set<std::string> tornFrames;
  int entriesSeeded = 0;            // names created or removed since their folder's last sync
  int entriesDropped = 0;           // of them, the created ones left absent and the removed ones present
  std::vector<std::string> absent;  // the created names left absent

  // The names left absent and the files whose first page holds zeros only, for a report.
  std::string Describe() const {
    std::string text;
    for (const std::string& path : absent) text += " absent " + path;
    for (const auto& [path, bytes] : files) {
      const size_t length = std::min<size_t>(bytes.size(), kPage);
      if (length == 0 || bytes.find_first_not_of('\0', 0) >= length) text += " zero first page " + path;
    }
    return text;
  }
};

// The image of a power cut behind call `cut` (an index into `calls`).
inline SPImage PowerCutImage(const std::vector<RecordedCall>& calls, size_t cut, std::mt19937_64& random,
                             bool folderEntries = false) {
  SPReplay now;
  std::map<std::string, std::string> synced;
  std::map<std::string, std::map<size_t, std::set<std::string>>> inPlacePages;  // since the file's last sync
  std::map<std::string, size_t> created;  // the ordinal of the line that ended each name's last creation
  std::map<std::string, size_t> removed;
  std::map<std::string, size_t> folderSynced;  // the ordinal of the line that began each folder's last sync
  for (size_t i = 0; i <= cut && i < calls.size(); ++i) {
    const RecordedCall& call = calls[i];
    if (call.operation == "#") continue;
    if (now.Apply(call)) {
      const auto* frame = now.FrameAt(call.path, call.offset);
      const std::string kind = call.path.substr(call.path.rfind('.')) + " type " +
                               (frame ? std::to_string(frame->second.FrameType) : std::string("none"));
      for (int64_t page = call.offset / kPage; page <= (call.offset + call.result - 1) / kPage; ++page) {
        inPlacePages[call.path][static_cast<size_t>(page * kPage)].insert(kind);
      }
    }
    if (!Completed(call)) continue;
    if (call.operation == "sync") {
      const auto file = now.Files().find(call.path);
      synced[call.path] = file == now.Files().end() ? std::string() : file->second;
      inPlacePages[call.path].clear();
    } else if (call.operation == "create") {
      synced[call.path].clear();
      inPlacePages[call.path].clear();
      created[call.path] = call.ended;
      removed.erase(call.path);
    } else if (call.operation == "remove") {
      removed[call.path] = call.ended;
    } else if (call.operation == "syncfolder") {
      folderSynced[call.path] = call.begun;
    }
  }
  SPImage image;
  for (const auto& [path, bytes] : now.Files()) {
    std::string disk = synced[path];
    disk.resize(bytes.size());
    std::set<bool> inPlaceChoices;
    std::set<std::string> kinds;
    for (size_t page = 0; page < bytes.size(); page += kPage) {
      const size_t length = std::min<size_t>(kPage, bytes.size() - page);
      if (bytes.compare(page, length, disk, page, length) == 0) continue;
      const bool kept = random() % 2 == 0;
      if (kept) disk.replace(page, length, bytes, page, length);
      const auto touched = inPlacePages[path].find(page);
      if (touched != inPlacePages[path].end()) {
        inPlaceChoices.insert(kept);
        kinds.insert(touched->second.begin(), touched->second.end());
      }
    }
    if (inPlaceChoices.size() == 2) {
      image.torn = true;
      image.tornFrames.insert(kinds.begin(), kinds.end());
    }
    image.files[path] = disk;
  }
  if (!folderEntries) return image;
  for (auto file = image.files.begin(); file != image.files.end();) {
    const std::string& path = file->first;
    const size_t folderSync = folderSynced.contains(FolderOf(path)) ? folderSynced[FolderOf(path)] : 0;
    const bool wasRemoved = removed.contains(path);
    const size_t changed = wasRemoved ? removed[path] : (created.contains(path) ? created[path] : 0);
    bool present = !wasRemoved;
    if (changed != 0 && changed > folderSync) {
      ++image.entriesSeeded;
      present = random() % 2 == 0;
      image.entriesDropped += present == wasRemoved;
      if (!present && !wasRemoved) image.absent.push_back(path);
    }
    file = present ? std::next(file) : image.files.erase(file);
  }
  return image;
}

// The stream count of the last acknowledgement marker ("D <count>" a flush done, "X <count>"
// the close done) before call `cut`; 0 without one.
inline int64_t AcknowledgedBefore(const std::vector<RecordedCall>& calls, size_t cut) {
  int64_t acked = 0;
  for (size_t i = 0; i <= cut && i < calls.size(); ++i) {
    const std::string& text = calls[i].path;
    if (calls[i].operation == "#" && text.size() > 2 && (text[0] == 'D' || text[0] == 'X') && text[1] == ' ') {
      acked = std::max<int64_t>(acked, std::stoll(text.substr(2)));
    }
  }
  return acked;
}

}  // namespace PowerCuts
