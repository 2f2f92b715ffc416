#pragma once
// Reads the record a file-fault plan keeps (Platform::TPFileFaultPlan's record:<path>) back
// into its calls and markers, in the order the record holds them.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// One call that changes a file, or a marker (operation "#", its text in `path`).
struct RecordedCall {
  uint64_t number = 0;
  std::string operation;
  int64_t offset = -1;
  std::string path;
  std::string bytes;   // what a write was given
  size_t begun = 0;    // the ordinal of the line that announced it
  size_t ended = 0;    // the ordinal of its outcome's line; 0 while it had none (a kill)
  int64_t result = 0;  // bytes moved, or 1 and 0 for success and failure
  int error = 0;
};

inline std::vector<RecordedCall> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<RecordedCall> calls;
  std::map<uint64_t, size_t> byNumber;
  size_t at = 0;
  for (size_t ordinal = 1; at < text.size(); ++ordinal) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line the kill cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::istringstream fields(line.size() > 2 ? line.substr(2) : std::string());
    RecordedCall call;
    if (line.rfind("# ", 0) == 0) {
      call.operation = "#";
      call.path = line.substr(2);
      call.begun = call.ended = ordinal;
      calls.push_back(call);
    } else if (line.rfind("> ", 0) == 0) {
      int64_t count = 0;
      fields >> call.number >> call.operation >> call.offset >> count;
      fields.get();
      std::getline(fields, call.path);
      if (count > 0) {
        if (at + static_cast<size_t>(count) + 1 > text.size()) break;
        call.bytes = text.substr(at, static_cast<size_t>(count));
        at += static_cast<size_t>(count) + 1;
      }
      call.begun = ordinal;
      byNumber[call.number] = calls.size();
      calls.push_back(call);
    } else if (line.rfind("< ", 0) == 0) {
      uint64_t number = 0;
      fields >> number;
      const auto found = byNumber.find(number);
      if (found == byNumber.end()) continue;
      RecordedCall& done = calls[found->second];
      fields >> done.result >> done.error;
      done.ended = ordinal;
    }
  }
  return calls;
}

// The calls that change a file (write, size change, creation) begun after the last call that
// failed; none when no call failed. A size change right behind a failed write that gives back
// the room the write took at the end of the file (a new frame leaves nothing of it behind) is
// part of that write.
inline std::vector<RecordedCall> ChangesAfterLastFailure(const std::vector<RecordedCall>& calls) {
  const RecordedCall* failed = nullptr;
  for (const RecordedCall& call : calls) {
    if (call.operation != "#" && call.ended != 0 && call.result == 0 && call.error != 0) failed = &call;
  }
  std::vector<RecordedCall> changes;
  for (const RecordedCall& call : calls) {
    const bool changing = call.operation == "write" || call.operation == "setsize" || call.operation == "create";
    const bool givesBack = failed && failed->operation == "write" && call.operation == "setsize" &&
                           call.begun == failed->ended + 1 && call.path == failed->path &&
                           call.offset <= failed->offset;
    if (failed && changing && call.begun > failed->ended && !givesBack) changes.push_back(call);
  }
  return changes;
}

// The calls that change a file begun after the first marker `text`; every such call when there
// is no such marker.
inline std::vector<RecordedCall> ChangesAfterMark(const std::vector<RecordedCall>& calls, const std::string& text) {
  size_t markedAt = 0;
  for (const RecordedCall& call : calls) {
    if (call.operation == "#" && call.path == text) {
      markedAt = call.begun;
      break;
    }
  }
  std::vector<RecordedCall> changes;
  for (const RecordedCall& call : calls) {
    const bool changing = call.operation == "write" || call.operation == "setsize" || call.operation == "create";
    if (changing && call.begun > markedAt) changes.push_back(call);
  }
  return changes;
}

// "<operation> <offset> <path>" of each call, one a line.
inline std::string CallLines(const std::vector<RecordedCall>& calls) {
  std::string lines;
  for (const RecordedCall& call : calls) {
    lines += call.operation + " " + std::to_string(call.offset) + " " + call.path + "\n";
  }
  return lines;
}

}  // namespace TestSupport
