#pragma once
// Writing and reading legacy files through the library's ten operations, for the
// library's own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MemFile/MemFile.h"

namespace MemFileTest {

struct Value {
  float value = 0;
  double time = 0;
  uint8_t state = 0;
};

struct ChannelPlan {
  int64_t id = 0;
  std::string name, unit, comment;
  float scaleMin = 0, scaleMax = 10, toleranceMin = -1, toleranceMax = -1;
  uint8_t digits = 2;
  std::vector<Value> values;
};

inline ChannelPlan Plan(int64_t id, std::string name, std::vector<Value> values = {}) {
  ChannelPlan plan;
  plan.id = id;
  plan.name = std::move(name);
  plan.values = std::move(values);
  return plan;
}

// Declares the channels, creates `path` and writes each channel's values in
// turn; answers whether every step and the completion succeeded.
inline bool WriteFile(const std::string& path, const std::vector<ChannelPlan>& channels,
                      double start = 45000.0, double end = 45001.0, int32_t handle = 2) {
  if (MemFileAcquireHandle(handle) == 0) return false;
  bool done = true;
  for (const ChannelPlan& c : channels) {
    done = done && MemFileCreateChannel(handle, c.id, c.name.c_str(), c.unit.c_str(), c.comment.c_str(),
                                        c.scaleMin, c.scaleMax, c.toleranceMin, c.toleranceMax, c.digits) != 0;
  }
  done = done && MemFileCreate(handle, path.c_str(), "test", start) != 0;
  for (const ChannelPlan& c : channels) {
    for (const Value& v : c.values) {
      done = done && MemFileWriteValue(handle, c.id, v.value, v.time, v.state, 1) != 0;
    }
  }
  done = done && MemFileCloseCreated(handle, end) != 0;
  return MemFileReleaseHandle(handle) != 0 && done;
}

// The values of `key` as the legacy reader asks for them: from `from`, then
// each time plus the step given, until the step is 0 or a read answers no value.
// `last` receives the answer that ended the loop.
inline std::vector<Value> ReadChannel(int32_t handle, int64_t key, double from, int32_t* last = nullptr) {
  std::vector<Value> values;
  double asked = from;
  for (;;) {
    Value v;
    double step = 0;
    const int32_t answer = MemFileReadValue(handle, key, asked, &v.value, &v.time, &step, &v.state);
    if (answer != 0) {
      if (last != nullptr) *last = answer;
      return values;
    }
    values.push_back(v);
    if (step == 0) {
      if (last != nullptr) *last = 0;
      return values;
    }
    asked = v.time + step;
  }
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void PutBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace MemFileTest
