#pragma once
// Helpers of the TDM writer tests: whole files, xmllint as an independent XML reader, and a
// small pair written through the library's calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TdmWriter/TdmWriter.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"

namespace TdmTest {

inline std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool XmlWellFormed(const std::string& path) {
  return TestSupport::RunProgram({"xmllint", "--noout", path}).exitCode == 0;
}

// The string value of an XPath expression over the document, as xmllint gives it.
inline std::string XPath(const std::string& path, const std::string& expression) {
  std::string text = TestSupport::RunProgram({"xmllint", "--xpath", expression, path}).output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The pair as the independent reader (tests/oracles/tdm_read.py, --exact) reads it; fails
// the test when the pair does not read.
inline MiniJson::Value ReadPair(const std::string& tdm) {
  const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
  EXPECT_EQ(read.exitCode, 0) << read.output;
  MiniJson::Value pair = MiniJson::Parser(read.output).Parse();
  EXPECT_TRUE(pair["ok"].boolean) << read.output;
  return pair;
}

// "%016x" of a double's bits, as the reader prints doubles.
inline std::string Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

template <typename T>
T ValueAt(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A file with one group and one channel of `type`, created in the test's folder.
struct OneChannel {
  DDCFileHandle file = nullptr;
  DDCChannelGroupHandle group = nullptr;
  DDCChannelHandle channel = nullptr;

  OneChannel(const std::string& path, int32_t type) {
    EXPECT_EQ(DDC_CreateFile(path.c_str(), "TDM", "root", "", "", "", &file), 0);
    EXPECT_EQ(DDC_AddChannelGroup(file, "g", "", &group), 0);
    EXPECT_EQ(DDC_AddChannel(group, type, "c", "", "", &channel), 0);
  }
  ~OneChannel() { DDC_CloseFile(file); }
};

}  // namespace TdmTest
