#pragma once
// Kill points taken from a recorded writer run: a call of the record named as the file seam's
// rules name it (its operation, the path below the writer's folder and its ordinal among the
// calls of both), and what a killed run's record says about the kill.
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/FileRecordSupport.h"
#include "support/PowerCutSupport.h"

namespace KillPoints {

using TestSupport::RecordedCall;

// The writer's folder in every run; the rules name paths from it on.
inline constexpr char kFolder[] = "db";

// The path from "/<kFolder>" on; the path itself when it lies outside the folder.
inline std::string NameEnd(const std::string& path) {
  const std::string folder = std::string("/") + kFolder;
  const size_t inside = path.rfind(folder + "/");
  if (inside != std::string::npos) return path.substr(inside);
  if (path.size() >= folder.size() && path.compare(path.size() - folder.size(), folder.size(), folder) == 0) {
    return folder;
  }
  return path;
}

// The rule's "<operation>:<name end>:at=<n>" of the call `index` of the record.
inline std::string RuleOf(const std::vector<RecordedCall>& calls, size_t index) {
  const RecordedCall& target = calls[index];
  const std::string nameEnd = NameEnd(target.path);
  int64_t ordinal = 0;
  for (size_t i = 0; i <= index; ++i) {
    ordinal += calls[i].operation == target.operation && NameEnd(calls[i].path) == nameEnd;
  }
  return target.operation + ":" + nameEnd + ":at=" + std::to_string(ordinal);
}

// The indexes of the calls that change a file (no markers).
inline std::vector<size_t> ChangingCalls(const std::vector<RecordedCall>& calls) {
  std::vector<size_t> changing;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].operation != "#") changing.push_back(i);
  }
  return changing;
}

// The first call that changes a file behind each marker that begins with `prefix`.
inline std::vector<size_t> FirstChangesAfterMarks(const std::vector<RecordedCall>& calls, const std::string& prefix) {
  std::vector<size_t> firsts;
  bool marked = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].operation == "#") {
      marked = marked || calls[i].path.rfind(prefix, 0) == 0;
    } else if (marked) {
      firsts.push_back(i);
      marked = false;
    }
  }
  return firsts;
}

// The writes made between one of the first `flushes` flushes asked for ("F n") and its report
// ("D n").
inline std::vector<size_t> WritesInsideFlushes(const std::vector<RecordedCall>& calls, int flushes) {
  std::vector<size_t> writes;
  bool inside = false;
  int asked = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const RecordedCall& call = calls[i];
    if (call.operation == "#") {
      if (call.path.rfind("F ", 0) == 0) inside = ++asked <= flushes;
      if (call.path.rfind("D ", 0) == 0) inside = false;
    } else if (inside && call.operation == "write") {
      writes.push_back(i);
    }
  }
  return writes;
}

// A write the kill may have left half done: the bytes of the file at `path` from `offset` to
// `end` that it moved (a torn write) or was given, and the page ends it may have been cut at,
// from `cutFrom` to `cutTo` (a torn write: `end` itself; a write a kill from outside
// interrupted: any within it; a write rewritten in place and kept whole: none).
struct SPOpenWrite {
  std::string path;
  int64_t offset = 0;
  int64_t end = 0;
  int64_t cutFrom = 1;
  int64_t cutTo = 0;

  bool CutAt(int64_t at) const { return at % PowerCuts::kPage == 0 && at >= cutFrom && at <= cutTo; }
  std::string Text() const {
    return path + " " + std::to_string(offset) + "-" + std::to_string(end) +
           (cutFrom > cutTo ? std::string(" whole") : " cut " + std::to_string(cutFrom) + "-" + std::to_string(cutTo));
  }
};

// What a killed run's record shows at its end.
struct SPKillEnd {
  // Frames the kill may have left half new ("<file end> type <frame type>"): the last write of
  // the record when it rewrote bytes or when the kill tore it (a torn write), a write a kill
  // from outside interrupted, and each file's last write when it rewrote a frame's payload in
  // place (its header was still to come).
  std::vector<std::string> openRewrites;
  std::vector<SPOpenWrite> openWrites;    // the writes of those frames
  std::string tornWrite;                  // the frame of the write the kill tore
  bool writtenSinceAcknowledged = false;  // a write behind the last flush or close reported
  bool held = false;                      // a call waits at a block of the seam
  bool heldInsideFlush = false;           // and the marker before the block is a flush asked for
};

// `tornAtEnd`: the kill tore the record's last write. `fromOutside`: the kill came from another
// process, which can cut a running write short at a page end as the seam's torn kill does.
inline SPKillEnd KillEnd(const std::vector<RecordedCall>& calls, bool tornAtEnd, bool fromOutside = false) {
  SPKillEnd end;
  PowerCuts::SPReplay replay;
  // A write that may be left half done: its frame's kind and the write.
  using Open = std::pair<std::string, SPOpenWrite>;
  std::map<std::string, Open> lastWrite;  // by path: the payload rewritten in place, else an empty kind
  Open lastInPlace;                       // the record's last write, when it rewrote bytes
  // The torn write: its outcome is the record's last, as the kill follows it at once.
  const RecordedCall* torn = nullptr;
  for (const RecordedCall& call : calls) {
    if (tornAtEnd && call.operation == "write" && (!torn || call.ended > torn->ended)) torn = &call;
  }
  std::string lastMarker;
  std::vector<Open> cut;  // the torn write, the interrupted ones
  for (const RecordedCall& call : calls) {
    if (call.operation == "#") {
      if (call.path.rfind("blocked ", 0) == 0 && !end.held) {
        end.held = true;
        end.heldInsideFlush = lastMarker.rfind("F ", 0) == 0;
      }
      lastMarker = call.path;
      if (call.path.rfind("D ", 0) == 0 || call.path.rfind("X ", 0) == 0) end.writtenSinceAcknowledged = false;
      continue;
    }
    const bool inPlace = replay.Apply(call);
    if (call.operation != "write") continue;
    end.writtenSinceAcknowledged = true;
    const auto* frame = replay.FrameAt(call.path, call.offset);
    const std::string kind = call.path.substr(call.path.rfind('.')) + " type " +
                             (frame ? std::to_string(frame->second.FrameType) : std::string("none"));
    const SPOpenWrite whole{call.path, call.offset, call.offset + call.result};
    lastInPlace = inPlace ? Open{kind, whole} : Open{};
    if (&call == torn) {
      end.tornWrite = kind + " torn";
      cut.emplace_back(end.tornWrite, SPOpenWrite{call.path, call.offset, whole.end, whole.end, whole.end});
    }
    // A write without an outcome ran when the kill from outside came: it may be half done.
    if (fromOutside && call.ended == 0) {
      const int64_t given = call.offset + static_cast<int64_t>(call.bytes.size());
      cut.emplace_back(kind + " interrupted", SPOpenWrite{call.path, call.offset, given, call.offset, given});
    }
    lastWrite[call.path] = inPlace && !(frame && frame->first == call.offset) ? Open{kind, whole} : Open{};
  }
  std::set<std::string> kinds;
  const auto add = [&](const Open& open) {
    if (open.first.empty()) return;
    kinds.insert(open.first);
    end.openWrites.push_back(open.second);
  };
  add(lastInPlace);
  for (const Open& open : cut) add(open);
  for (const auto& [path, open] : lastWrite) add(open);
  end.openRewrites.assign(kinds.begin(), kinds.end());
  return end;
}

// Reads a record as it grows and tells when a line has appeared in it.
class RecordWatch {
 public:
  explicit RecordWatch(std::string path) : path_(std::move(path)) {}

  bool Holds(const std::string& line) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += fresh.size();
    // Keep as much of the end as a line could still begin in.
    tail_ += fresh;
    if (tail_.find(line + "\n") != std::string::npos) return true;
    if (tail_.size() > line.size() + 1) tail_.erase(0, tail_.size() - line.size() - 1);
    return false;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::string tail_;
};

}  // namespace KillPoints
