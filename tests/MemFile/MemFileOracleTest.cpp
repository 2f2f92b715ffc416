// The library against the independent reference tests/oracles/dwk_format.py: every file the
// library writes passes the reference's checks and reads as the reference reads it; files the
// reference writes read value for value; each damaged variant answers the reference's code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "MemFile/MemFile.h"
#include "MemFileTestSupport.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace {

using namespace MemFileTest;

constexpr const char* kOracle = "dwk_format.py";

// Exit code 2 fails the test and shows the script's output; other codes pass through, and the
// verdict is taken from the JSON. The expectation does not return, so the output is parsed in
// either case.
MiniJson::Value Oracle(const std::vector<std::string>& args, const std::string& input = {}) {
  const TestSupport::OracleResult result = TestSupport::RunOracle(kOracle, args, input);
  EXPECT_NE(result.exitCode, 2) << result.output;
  return MiniJson::Parse(result.output);
}

// The reference gives times as integer bit patterns, which spares them a decimal conversion and
// lets SameBits tell -0.0 from 0.0.
double DoubleOfBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
// Values are compared as bits because a NaN never equals itself; this way its payload, such as
// 0x7fc00123, must survive too.
uint32_t BitsOfFloat(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Compares the library's open and read loop of `path` with the reference's check and walk.
void ExpectReadAsTheReference(const std::string& path) {
  // The assertions below leave only this function, so the trace names the file at fault while the
  // caller carries on with its next one.
  SCOPED_TRACE(path);
  const MiniJson::Value check = Oracle({"check", path});
  ASSERT_EQ(check["code"].Int(), 0) << (check.Has("reason") ? check["reason"].text : "");
  const MiniJson::Value walk = Oracle({"walk", path});
  ASSERT_EQ(MemFileAcquireHandle(4), 1);
  int32_t count = 0;
  double start = 0, end = 0;
  ASSERT_EQ(MemFileOpen(4, path.c_str(), &count, &start, &end), 0);
  const MiniJson::Value& channels = walk["channels"];
  ASSERT_EQ(static_cast<size_t>(count), channels.items.size());
  for (int32_t index = 0; index < count; ++index) {
    const MiniJson::Value& channel = channels[static_cast<size_t>(index)];
    int32_t low = 0, high = 0;
    // Room for the longest text used here, 255 bytes, and its closing zero.
    char name[256], unit[256], comment[256];
    float f;
    uint8_t digits;
    ASSERT_EQ(MemFileGetChannelInfo(4, index, &low, &high, name, unit, comment, &f, &f, &f, &f, &digits), 1);
    // Both halves become unsigned before they are joined, otherwise a negative low half would
    // spread its sign over the high one. For ID -2 the halves are -1 and -2, giving 0xFFFFFFFF and
    // 0xFFFFFFFE, which join to -2 again.
    const int64_t key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                             static_cast<uint32_t>(low));
    ASSERT_EQ(key, channel["id"].Int());
    double asked = start;
    // The reference's list sets the number of reads, but each request is built from the library's
    // own last time and step, so a wrong step shows up in the reads that follow.
    for (const MiniJson::Value& read : channel["reads"].items) {
      float value;
      double time, step;
      uint8_t state;
      ASSERT_EQ(MemFileReadValue(4, key, asked, &value, &time, &step, &state), 0);
      ASSERT_TRUE(SameBits(time, DoubleOfBits(read["time_bits"].UInt())));
      ASSERT_EQ(BitsOfFloat(value), read["value_bits"].UInt());
      ASSERT_EQ(state, read["state"].Int());
      // A step that the reference does not give as a JSON number is left uncompared.
      if (read["step"].kind == MiniJson::Value::Kind::Number) {
        ASSERT_EQ(step, read["step"].number);
      }
      asked = time + step;
    }
    float value;
    double time, step;
    uint8_t state;
    // One read beyond the list must answer 1. For a channel without values, such as "none", this
    // is the first request, made at the file's start.
    EXPECT_EQ(MemFileReadValue(4, key, asked, &value, &time, &step, &state), 1) << "no more than the reference";
  }
  MemFileClose(4);
  MemFileReleaseHandle(4);
}

TEST(MemFileOracle, FilesOfTheLibraryPassTheReference) {
  TestSupport::TempDir dir;
  std::vector<Value> many;
  for (int i = 0; i < 40000; ++i) many.push_back({static_cast<float>(i), 45000 + i * 1e-6, static_cast<uint8_t>(i)});
  // Times need not rise: some repeat the one before, and value 200 falls back by 1/24, to before
  // 45000, the start given to the file.
  many[100].time = many[99].time;
  many[200].time = many[199].time - 1.0 / 24;
  many[16384].time = many[16383].time;
  std::vector<Value> specials;
  // Two NaNs with different payloads, both infinities, negative zero and the smallest subnormal:
  // values whose bits an ordinary float comparison could not vouch for.
  const uint32_t floatBits[] = {0x7fc00001, 0xffbfffff, 0x7f800000, 0xff800000, 0x80000000, 0x00000001};
  for (size_t i = 0; i < std::size(floatBits); ++i) {
    float f;
    std::memcpy(&f, &floatBits[i], sizeof f);
    specials.push_back({f, -0.0 + static_cast<double>(i), static_cast<uint8_t>(255 - i)});
  }
  // The lowest 64-bit ID has only its top bit set, so its low half is 0 and its high half
  // negative. The name has the full 255 bytes, none of them ASCII.
  ChannelPlan texts = Plan(std::numeric_limits<int64_t>::min(), std::string(255, '\xe4'), specials);
  texts.unit = std::string(255, 'u');
  texts.comment = "\x80\xff";
  const std::vector<std::pair<std::string, std::vector<ChannelPlan>>> files = {
      {"empty.dwk", {}},
      {"many.dwk", {Plan(0, "many", many), Plan(-1, "none")}},
      {"texts.dwk", {texts}},
  };
  for (const auto& [name, channels] : files) {
    ASSERT_TRUE(WriteFile(dir.Path(name), channels)) << name;
    ExpectReadAsTheReference(dir.Path(name));
  }
}

TEST(MemFileOracle, FilesOfTheReferenceReadValueForValue) {
  TestSupport::TempDir dir;
  std::ostringstream big;
  // Describes 65536 values as a single block, listed under "blocks" apart from the channel that
  // owns them.
  big << "{\"comment\": \"reference\", \"start\": 45000.0, \"end\": 45001.0, \"blocks\": [{\"channel\": 9, \"values\": [";
  for (int i = 0; i < 65536; ++i) big << (i ? "," : "") << "[" << 45000.0 + i * 1e-7 << ", " << i % 1000 << ", " << i % 256 << "]";
  big << "]}], \"channels\": [{\"id\": 9, \"name\": \"big\", \"digits\": 3}]}";
  const std::string text255(255, 'x');
  // A description puts values either directly in a channel or in explicit blocks. The interleaved
  // file alternates the blocks of channels 1 and -2, repeats time 45000.2 across two blocks of
  // channel 1 and then steps back to 45000.05. NaN and infinities are strings because JSON has no
  // numbers for them.
  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"none.dwk", R"({"comment": "", "start": 45000.0, "end": 45000.5, "channels": []})"},
      {"interleaved.dwk",
       R"({"comment": "c", "start": 45000.0, "end": 45001.0,
           "channels": [{"id": 1, "name": "a"}, {"id": -2, "name": "b"}],
           "blocks": [{"channel": 1, "values": [[45000.1, 1.5, 1], [45000.2, "nan", 6]]},
                      {"channel": -2, "values": [[45000.15, "-inf", 0]]},
                      {"channel": 1, "values": [[45000.2, 2.5, 1], [45000.05, "-0.0", 255]]},
                      {"channel": -2, "values": [[45000.3, "0x7fc00123", 9]]}]})"},
      {"texts.dwk", R"({"comment": ")" + text255 + R"(", "start": 45000.0, "end": 45001.0,
           "channels": [{"id": 3, "name": ")" + text255 + R"(", "unit": ")" + text255 + R"(", "comment": ")" + text255 +
                         R"(", "values": [[45000.5, 1, 1]]}]})"},
      {"big.dwk", big.str()},
  };
  for (const auto& [name, description] : descriptions) {
    const TestSupport::OracleResult written = TestSupport::RunOracle(kOracle, {"write", "-", dir.Path(name)}, description);
    ASSERT_EQ(written.exitCode, 0) << name << ": " << written.output;
    ExpectReadAsTheReference(dir.Path(name));
  }
  // The texts come through whole.
  ASSERT_EQ(MemFileAcquireHandle(4), 1);
  int32_t count = 0;
  double start = 0, end = 0;
  ASSERT_EQ(MemFileOpen(4, dir.Path("texts.dwk").c_str(), &count, &start, &end), 0);
  int32_t low, high;
  char name[256], unit[256], comment[256];
  float f;
  uint8_t digits;
  ASSERT_EQ(MemFileGetChannelInfo(4, 0, &low, &high, name, unit, comment, &f, &f, &f, &f, &digits), 1);
  // The walk above compares IDs and values but no texts, so the name and comment are checked here.
  // The conversion stops at the first zero byte, so a cut text would differ in length.
  EXPECT_EQ(std::string(name), text255);
  EXPECT_EQ(std::string(comment), text255);
  MemFileReleaseHandle(4);
}

TEST(MemFileOracle, EveryDamageOfTheReferenceAnswersItsCode) {
  TestSupport::TempDir dir;
  std::vector<Value> values;
  for (int i = 0; i < 5; ++i) values.push_back({static_cast<float>(i), 45000 + i * 0.01, 1});
  const std::string sound = dir.Path("sound.dwk");
  ASSERT_TRUE(WriteFile(sound, {Plan(1, "a", values), Plan(2, "b", {values[0], values[1]})}));
  const std::string damaged = dir.Path("damaged");
  // The script fills the folder with damaged variants of the sound file and a manifest that maps
  // each file name to the code expected for it.
  const TestSupport::OracleResult made = TestSupport::RunOracle(kOracle, {"damage", "all", sound, damaged});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::ifstream in(damaged + "/manifest.json");
  const std::string manifestText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const MiniJson::Value manifest = MiniJson::Parse(manifestText);
  // Without a lower bound, an empty or short manifest would let the loop below pass having tested
  // little or nothing.
  ASSERT_GE(manifest.members.size(), 20u);
  ASSERT_EQ(MemFileAcquireHandle(4), 1);
  for (const auto& [file, code] : manifest.members) {
    int32_t count = 0;
    double start = 0, end = 0;
    // An expectation, not an assertion, so one wrong code does not hide the results of the files
    // after it. The close that follows readies the shared handle for the next file.
    EXPECT_EQ(MemFileOpen(4, (damaged + "/" + file).c_str(), &count, &start, &end), code.Int()) << file;
    MemFileClose(4);
  }
  MemFileReleaseHandle(4);
}

}  // namespace
