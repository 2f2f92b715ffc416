#pragma once
// A stand-in for the TDM writer library that records every call: the properties set and
// created, the values appended per channel, and an append or another named call that fails at
// its N-th call.
// Channel handles are the tests' own numbers; their data types are set by the test.
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Morvane/Export/DIAdemSamples.h"
#include "Morvane/Export/TdmLibrary.h"

namespace RecordingTdm {

struct Call {
  std::string name;
  uintptr_t channel = 0;
  std::string property;
  int64_t number = 0;  // a property's integer or double value, an append's count
};

struct State {
  std::vector<Call> calls;
  std::map<uintptr_t, int32_t> types;
  std::map<uintptr_t, std::vector<double>> values;  // every numeric sample as a double
  std::map<uintptr_t, std::vector<std::string>> texts;
  std::map<uintptr_t, std::vector<Morvane::SPTimeComponents>> times;
  std::map<std::pair<uintptr_t, std::string>, Morvane::SPTimeComponents> timeProperties;
  int failAppendAt = 0;  // 1-based; 0 never
  int appends = 0;
  // The call named here fails at its failNth call (1-based) with DDC_IOError.
  std::string failName;
  int failNth = 0;
  // The errno a failing call leaves, as the library leaves the system's reason; 0 leaves errno.
  int failErrno = 0;
  std::map<std::string, int> counts;
  uintptr_t nextHandle = 1000;

  std::vector<Call> Named(const std::string& name) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }
};

inline State& Recorded() {
  static State state;
  return state;
}

inline uintptr_t Key(DDCChannelHandle channel) { return reinterpret_cast<uintptr_t>(channel); }
inline DDCChannelHandle Channel(uintptr_t key) { return reinterpret_cast<DDCChannelHandle>(key); }

// DDC_IOError with the planned errno.
inline int32_t Failed(const State& state) {
  if (state.failErrno != 0) errno = state.failErrno;
  return DDC_IOError;
}

inline int32_t CountAppend(State& state) {
  return ++state.appends == state.failAppendAt ? Failed(state) : 0;
}

// The result of a call named `name` by the failure plan.
inline int32_t Planned(const std::string& name) {
  State& state = Recorded();
  return ++state.counts[name] == state.failNth && name == state.failName ? Failed(state) : 0;
}

// Records a layout call; its result by the failure plan.
inline int32_t Layout(const std::string& name, uintptr_t channel = 0, const std::string& property = "") {
  Recorded().calls.push_back({name, channel, property, 0});
  return Planned(name);
}

template <typename Handle>
Handle NewHandle() {
  return reinterpret_cast<Handle>(Recorded().nextHandle++);
}

inline Morvane::TTdmFunctions Functions() {
  Morvane::TTdmFunctions f;
  f.DDC_CreateFile = [](const char*, const char*, const char*, const char*, const char*, const char*,
                        DDCFileHandle* file) -> int32_t {
    *file = NewHandle<DDCFileHandle>();
    return Layout("CreateFile");
  };
  f.DDC_AddChannelGroup = [](DDCFileHandle, const char* name, const char*, DDCChannelGroupHandle* group) -> int32_t {
    *group = NewHandle<DDCChannelGroupHandle>();
    return Layout("AddChannelGroup", 0, name);
  };
  f.DDC_AddChannel = [](DDCChannelGroupHandle, int32_t type, const char* name, const char*, const char*,
                        DDCChannelHandle* channel) -> int32_t {
    *channel = NewHandle<DDCChannelHandle>();
    Recorded().types[Key(*channel)] = type;
    return Layout("AddChannel", Key(*channel), name);
  };
  f.DDC_CreateChannelPropertyV = [](DDCChannelHandle channel, const char* property, int32_t, int32_t,
                                    const void*) -> int32_t { return Layout("Create", Key(channel), property); };
  f.DDC_SaveFile = [](DDCFileHandle) -> int32_t { return Layout("SaveFile"); };
  f.DDC_CloseFile = [](DDCFileHandle) -> int32_t { return Layout("CloseFile"); };
  f.DDC_SetChannelPropertyV = [](DDCChannelHandle channel, const char* property, int32_t tag,
                                 const void* value) -> int32_t {
    const int64_t number = tag == DDC_Int32 ? *static_cast<const int32_t*>(value) : 0;
    Recorded().calls.push_back({"Set", Key(channel), property, number});
    return Planned("Set");
  };
  f.DDC_ChannelPropertyExists = [](DDCChannelHandle channel, const char* property, int32_t* exists) -> int32_t {
    Recorded().calls.push_back({"Exists", Key(channel), property, 0});
    *exists = Recorded().timeProperties.count({Key(channel), property}) != 0;
    return Planned("Exists");
  };
  f.DDC_CreateChannelPropertyTimestampComponents = [](DDCChannelHandle channel, const char* property, uint32_t y,
                                                      uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s,
                                                      double ms) -> int32_t {
    Recorded().calls.push_back({"CreateTime", Key(channel), property, 0});
    Recorded().timeProperties[{Key(channel), property}] = {y, mo, d, h, mi, s, ms};
    return Planned("CreateTime");
  };
  f.DDC_GetDataType = [](DDCChannelHandle channel, int32_t* type) -> int32_t {
    *type = Recorded().types[Key(channel)];
    return 0;
  };
  f.DDC_AppendDataValues = [](DDCChannelHandle channel, const void* values, uint64_t count) -> int32_t {
    State& state = Recorded();
    state.calls.push_back({"Append", Key(channel), "", static_cast<int64_t>(count)});
    const int32_t type = state.types[Key(channel)];
    for (uint64_t i = 0; i < count; ++i) {
      switch (type) {
        case DDC_Int32: state.values[Key(channel)].push_back(static_cast<const int32_t*>(values)[i]); break;
        case DDC_Float: state.values[Key(channel)].push_back(static_cast<const float*>(values)[i]); break;
        case DDC_Double: state.values[Key(channel)].push_back(static_cast<const double*>(values)[i]); break;
        default: state.texts[Key(channel)].push_back(static_cast<const char* const*>(values)[i]);
      }
    }
    return CountAppend(state);
  };
  f.DDC_AppendDataValuesTimestampComponents = [](DDCChannelHandle channel, const uint32_t* y, const uint32_t* mo,
                                                 const uint32_t* d, const uint32_t* h, const uint32_t* mi,
                                                 const uint32_t* s, const double* ms, uint64_t count) -> int32_t {
    State& state = Recorded();
    state.calls.push_back({"AppendTimes", Key(channel), "", static_cast<int64_t>(count)});
    for (uint64_t i = 0; i < count; ++i) state.times[Key(channel)].push_back({y[i], mo[i], d[i], h[i], mi[i], s[i], ms[i]});
    return CountAppend(state);
  };
  return f;
}

}  // namespace RecordingTdm
