// The ten operations over the eight handles. Each handle is a slot with its
// own lock, held for the whole of every operation on it; no exception leaves
// an operation.
#include "MemFile/MemFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "MemFile/MemFileReader.h"
#include "MemFile/MemFileWriter.h"

namespace {

using MemFile::Code;

// Acquire takes a slot from Free to Idle. Open leads on to Reading and Create to Writing, closing
// returns to Idle, and release leads from any other state to Free.
enum class State { Free, Idle, Reading, Writing };

// The reader is set only in Reading and the writer only in Writing, so operations check the state
// and then use the pointer without a null test.
struct Slot {
  std::mutex lock;
  State state = State::Free;                    // lock
  std::vector<MemFile::Channel> declared;       // lock
  // Holds the ids of `declared`, so a duplicate is found without scanning the vector.
  std::unordered_set<int64_t> declaredIds;      // lock
  std::unique_ptr<MemFile::Reader> reader;      // lock
  std::unique_ptr<MemFile::Writer> writer;      // lock

  // Back to idle: the open file closed, an unfinished one discarded, no declarations.
  void Clear() {
    reader.reset();
    writer.reset();
    declared.clear();
    declaredIds.clear();
    state = State::Idle;
  }
};

constexpr int32_t kHandles = 8;
Slot slots[kHandles];

// Handles count from 1: handle 1 is slots[0] and handle 8 is slots[7], while 0, 9 and negative
// values give null.
Slot* SlotOf(int32_t handle) { return handle >= 1 && handle <= kHandles ? &slots[handle - 1] : nullptr; }

// Runs `work` under the handle's lock; `refused` when the handle is not 1..8,
// `failed` when the work throws (memory exhausted).
template <typename Work>
int32_t WithSlot(int32_t handle, int32_t refused, int32_t failed, Work work) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return refused;
  // The mutex is not recursive, so `work` must not call another operation on the same handle.
  // Different handles do not block each other.
  std::lock_guard<std::mutex> guard(slot->lock);
  try {
    return work(*slot);
  } catch (...) {
    return failed;
  }
}

// No buffer size is passed, so the caller must provide text.size() + 1 bytes.
void CopyText(const std::string& text, char* buffer) {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

}  // namespace

extern "C" {

int32_t MemFileAcquireHandle(int32_t handle) {
  return WithSlot(handle, 0, 0, [](Slot& slot) {
    // The caller picks the number. A handle already in use is refused and its contents stay
    // untouched.
    if (slot.state != State::Free) return 0;
    slot.Clear();
    return 1;
  });
}

int32_t MemFileReleaseHandle(int32_t handle) {
  return WithSlot(handle, 0, 0, [](Slot& slot) {
    if (slot.state == State::Free) return 0;
    slot.Clear();
    // Has to follow Clear, which leaves the slot Idle.
    slot.state = State::Free;
    return 1;
  });
}

int32_t MemFileOpen(int32_t handle, const char* path, int32_t* channelCount, double* startTime,
                    double* endTime) {
  return WithSlot(handle, MemFile::kRefused, MemFile::kNoMemory, [&](Slot& slot) -> int32_t {
    if (slot.state != State::Idle || path == nullptr || channelCount == nullptr ||
        startTime == nullptr || endTime == nullptr) {
      return MemFile::kRefused;
    }
    // The file is opened into a local reader first. If that fails, the slot stays Idle with its
    // declared channels, and the caller's output variables are not written.
    auto reader = std::make_unique<MemFile::Reader>();
    int32_t count = 0;
    double start = 0;
    double end = 0;
    const Code code = reader->Open(path, count, start, end);
    if (code != MemFile::kOk) return code;
    // Drops any declared channels as well, so a file created on this handle after closing needs
    // them declared anew.
    slot.Clear();
    slot.reader = std::move(reader);
    slot.state = State::Reading;
    *channelCount = count;
    *startTime = start;
    *endTime = end;
    return MemFile::kOk;
  });
}

int32_t MemFileGetChannelInfo(int32_t handle, int32_t index, int32_t* handleWord,
                              int32_t* specialHandleWord, char* name, char* unit, char* comment,
                              float* scaleMin, float* scaleMax, float* toleranceMin,
                              float* toleranceMax, uint8_t* digits) {
  return WithSlot(handle, 0, 0, [&](Slot& slot) {
    if (slot.state != State::Reading || handleWord == nullptr || specialHandleWord == nullptr ||
        name == nullptr || unit == nullptr || comment == nullptr || scaleMin == nullptr ||
        scaleMax == nullptr || toleranceMin == nullptr || toleranceMax == nullptr || digits == nullptr) {
      return 0;
    }
    const MemFile::Channel* channel = slot.reader->ChannelAt(index);
    if (channel == nullptr) return 0;
    // The 64-bit id goes out as two 32-bit halves, low half in handleWord. Id 0x0000000200000005
    // gives handleWord 5 and specialHandleWord 2. The unsigned type keeps the shift free of sign
    // bits.
    const auto id = static_cast<uint64_t>(channel->id);
    *handleWord = static_cast<int32_t>(static_cast<uint32_t>(id));
    *specialHandleWord = static_cast<int32_t>(static_cast<uint32_t>(id >> 32));
    CopyText(channel->name, name);
    CopyText(channel->unit, unit);
    CopyText(channel->comment, comment);
    *scaleMin = channel->scaleMin;
    *scaleMax = channel->scaleMax;
    *toleranceMin = channel->toleranceMin;
    *toleranceMax = channel->toleranceMax;
    *digits = channel->digits;
    return 1;
  });
}

int32_t MemFileReadValue(int32_t handle, int64_t channelKey, double time, float* value,
                         double* valueTime, double* step, uint8_t* state) {
  return WithSlot(handle, MemFile::kRefused, MemFile::kNoMemory, [&](Slot& slot) -> int32_t {
    if (slot.state != State::Reading || value == nullptr || valueTime == nullptr || step == nullptr ||
        state == nullptr) {
      return MemFile::kRefused;
    }
    // The answer is collected locally, so a failed read leaves the caller's four outputs
    // unchanged.
    MemFile::ReadAnswer answer;
    const Code code = slot.reader->Read(channelKey, time, answer);
    if (code != MemFile::kOk) return code;
    *value = answer.value;
    *valueTime = answer.time;
    *step = answer.step;
    *state = answer.state;
    return MemFile::kOk;
  });
}

// Works in every state but Free. While writing, it drops the file without calling Complete;
// MemFileCloseCreated is the call that finishes one. On an idle handle it just forgets the
// declared channels.
int32_t MemFileClose(int32_t handle) {
  return WithSlot(handle, 0, 0, [](Slot& slot) {
    if (slot.state == State::Free) return 0;
    slot.Clear();
    return 1;
  });
}

int32_t MemFileCreateChannel(int32_t handle, int64_t channelId, const char* name,
                             const char* unit, const char* comment, float scaleMin,
                             float scaleMax, float toleranceMin, float toleranceMax,
                             uint8_t digits) {
  return WithSlot(handle, 0, 0, [&](Slot& slot) {
    // Channels can be declared only before the file is created. A repeated id is refused and the
    // first declaration stays. The null tests must precede the string assignments below.
    if (slot.state != State::Idle || name == nullptr || unit == nullptr || comment == nullptr ||
        slot.declaredIds.count(channelId) != 0) {
      return 0;
    }
    MemFile::Channel channel;
    channel.id = channelId;
    channel.name = name;
    channel.unit = unit;
    channel.comment = comment;
    // Checked before anything is added, so a refused text leaves the declarations unchanged.
    if (!MemFile::IsStorableText(channel.name) || !MemFile::IsStorableText(channel.unit) ||
        !MemFile::IsStorableText(channel.comment)) {
      return 0;
    }
    channel.scaleMin = scaleMin;
    channel.scaleMax = scaleMax;
    channel.toleranceMin = toleranceMin;
    channel.toleranceMax = toleranceMax;
    channel.digits = digits;
    slot.declared.push_back(std::move(channel));
    slot.declaredIds.insert(channelId);
    return 1;
  });
}

int32_t MemFileCreate(int32_t handle, const char* path, const char* comment, double startTime) {
  return WithSlot(handle, 0, 0, [&](Slot& slot) {
    if (slot.state != State::Idle || path == nullptr || comment == nullptr) {
      // Sets errno for a wrong state or null argument; an out-of-range handle is turned away
      // earlier, without setting it.
      errno = EINVAL;
      return 0;
    }
    auto writer = std::make_unique<MemFile::Writer>();
    // Runs before Clear because it needs the declared channels. On failure they remain, so the
    // call can be repeated with another path. On success Clear empties the vector, so the writer
    // must not depend on it afterwards.
    if (!writer->Create(path, comment, startTime, slot.declared)) return 0;
    slot.Clear();
    slot.writer = std::move(writer);
    slot.state = State::Writing;
    return 1;
  });
}

int32_t MemFileWriteValue(int32_t handle, int64_t channelId, float value, double time,
                          uint8_t state, int32_t count) {
  return WithSlot(handle, 0, 0, [&](Slot& slot) {
    // One value per call: any count other than 1 is refused and nothing is written.
    if (slot.state != State::Writing || count != 1) return 0;
    return slot.writer->Write(channelId, value, time, state) ? 1 : 0;
  });
}

int32_t MemFileCloseCreated(int32_t handle, double endTime) {
  return WithSlot(handle, 0, 0, [&](Slot& slot) {
    // With no file created, this succeeds and only drops the declarations. A handle that is free
    // or reading gets 0, and an open reader stays open.
    if (slot.state == State::Idle) {
      slot.Clear();
      return 1;
    }
    if (slot.state != State::Writing) return 0;
    // The result is saved first because Clear destroys the writer. The handle returns to Idle even
    // when completion reports failure, so a second call would return 1 without finishing that
    // file.
    const bool completed = slot.writer->Complete(endTime);
    slot.Clear();
    return completed ? 1 : 0;
  });
}

}  // extern "C"
