#pragma once
// A scripted stand-in for the legacy-format library: the file, its channels and
// values, and the answers of each operation are set by the test, which also
// reads back what was called. One script at a time, installed for its lifetime
// as the converters' library table. The driver's thread only.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Morvane/Legacy/MemFileLoader.h"

namespace MemFileFake {

struct Value {
  float value = 0;
  double time = 0;
  double step = 0;  // the step the library gives with this value
  uint8_t state = 1;
};

struct Channel {
  int32_t handleWord = 0;
  int32_t specialWord = 0;
  std::string name, unit, comment;
  uint8_t digits = 2;
  std::vector<Value> values;  // given in turn for the channel's key, whatever time is asked
};

// A value the writing side was given.
struct Written {
  int64_t id;
  float value;
  double time;
  uint8_t state;
};

struct Script {
  // Reading.
  int32_t acquireAnswer = 1;
  int32_t openAnswer = 0;
  double start = 45000, end = 45001;
  std::vector<Channel> channels;
  int infoFailsAt = -1;        // this channel index's description cannot be read
  int readFailsAt = -1;        // this read (counted from 0 over all channels) answers readFailCode
  int32_t readFailCode = 22;
  int32_t closeAnswer = 1;
  // Writing.
  int32_t declareAnswer = 1;
  int32_t createAnswer = 1;
  int writeFailsAt = -1;       // this write (from 0) answers 0
  int32_t closeCreatedAnswer = 1;

  // What was called.
  int acquires = 0, releases = 0, opens = 0, closes = 0, closeCreates = 0;
  bool held = false;
  std::vector<double> asked;   // the times asked, in order
  std::vector<int64_t> declared;
  std::string created;
  std::vector<Written> written;
  int reads = 0;
  std::vector<size_t> given;   // per channel, the values given so far
};

inline Script*& Current() {
  static Script* current = nullptr;
  return current;
}

inline const Channel* ChannelOfKey(int64_t key, size_t& index) {
  const auto& channels = Current()->channels;
  for (index = 0; index < channels.size(); ++index) {
    const Channel& c = channels[index];
    const int64_t own = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(c.specialWord)) << 32) |
                                             static_cast<uint32_t>(c.handleWord));
    if (own == key) return &c;
  }
  return nullptr;
}

inline Morvane::TMemFileFunctions Functions() {
  Morvane::TMemFileFunctions f;
  f.MemFileAcquireHandle = [](int32_t) -> int32_t {
    Script& s = *Current();
    ++s.acquires;
    if (s.held || s.acquireAnswer == 0) return 0;
    s.held = true;
    return s.acquireAnswer;
  };
  f.MemFileReleaseHandle = [](int32_t) -> int32_t {
    Script& s = *Current();
    ++s.releases;
    const bool was = s.held;
    s.held = false;
    return was ? 1 : 0;
  };
  f.MemFileOpen = [](int32_t, const char*, int32_t* count, double* start, double* end) -> int32_t {
    Script& s = *Current();
    ++s.opens;
    s.given.assign(s.channels.size(), 0);
    *count = static_cast<int32_t>(s.channels.size());
    *start = s.start;
    *end = s.end;
    return s.openAnswer;
  };
  f.MemFileGetChannelInfo = [](int32_t, int32_t index, int32_t* handle, int32_t* special, char* name, char* unit,
                               char* comment, float* smin, float* smax, float* tmin, float* tmax,
                               uint8_t* digits) -> int32_t {
    Script& s = *Current();
    if (index == s.infoFailsAt || index < 0 || index >= static_cast<int32_t>(s.channels.size())) return 0;
    const Channel& c = s.channels[index];
    *handle = c.handleWord;
    *special = c.specialWord;
    std::strcpy(name, c.name.c_str());
    std::strcpy(unit, c.unit.c_str());
    std::strcpy(comment, c.comment.c_str());
    *smin = 0;
    *smax = 10;
    *tmin = 0;
    *tmax = 0;
    *digits = c.digits;
    return 1;
  };
  f.MemFileReadValue = [](int32_t, int64_t key, double time, float* value, double* valueTime, double* step,
                          uint8_t* state) -> int32_t {
    Script& s = *Current();
    s.asked.push_back(time);
    if (s.reads++ == s.readFailsAt) return s.readFailCode;
    size_t index = 0;
    const Channel* c = ChannelOfKey(key, index);
    if (c == nullptr || s.given[index] >= c->values.size()) return 1;
    const Value& v = c->values[s.given[index]++];
    *value = v.value;
    *valueTime = v.time;
    *step = v.step;
    *state = v.state;
    return 0;
  };
  f.MemFileClose = [](int32_t) -> int32_t {
    ++Current()->closes;
    return Current()->closeAnswer;
  };
  f.MemFileCreateChannel = [](int32_t, int64_t id, const char*, const char*, const char*, float, float, float, float,
                              uint8_t) -> int32_t {
    Current()->declared.push_back(id);
    return Current()->declareAnswer;
  };
  f.MemFileCreate = [](int32_t, const char* path, const char*, double) -> int32_t {
    if (Current()->createAnswer != 0) Current()->created = path;
    return Current()->createAnswer;
  };
  f.MemFileWriteValue = [](int32_t, int64_t id, float value, double time, uint8_t state, int32_t) -> int32_t {
    Script& s = *Current();
    if (static_cast<int>(s.written.size()) == s.writeFailsAt) {
      s.writeFailsAt = -2;
      return 0;
    }
    s.written.push_back({id, value, time, state});
    return 1;
  };
  f.MemFileCloseCreated = [](int32_t, double) -> int32_t {
    ++Current()->closeCreates;
    return Current()->closeCreatedAnswer;
  };
  return f;
}

// Installs `script` as the library for its lifetime.
class ScopedScript {
public:
  explicit ScopedScript(Script& script) : functions_(Functions()) {
    Current() = &script;
    Morvane::ReplaceMemFileFunctions(&functions_);
  }
  ~ScopedScript() {
    Morvane::ReplaceMemFileFunctions(nullptr);
    Current() = nullptr;
  }
  ScopedScript(const ScopedScript&) = delete;
  ScopedScript& operator=(const ScopedScript&) = delete;
  const Morvane::TMemFileFunctions& Table() const { return functions_; }

private:
  Morvane::TMemFileFunctions functions_;
};

}  // namespace MemFileFake
