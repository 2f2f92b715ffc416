// Configuration-log frames that other writers made: packed (byte 33, a zlib section), with
// UTF-8 texts (byte 32) and with records of older versions. Packed and UTF-8 frames are read
// but take no appends; a frame of 8-bit records takes the next configuration in place.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/ConfigLogTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace ConfigLogTest;

constexpr uint32_t kFrameSize = 8128;

// A zlib section as a packed frame holds it: the unpacked length, then zlib's stream.
std::string PackedSection(const std::string& records) {
  uLongf size = compressBound(records.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(records.data()),
                      records.size(), 8),
            Z_OK);
  packed.resize(size);
  const auto length = static_cast<uint32_t>(records.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + packed;
}

// A channel record in UTF-8 form.
std::string Utf8Record(int64_t id, const std::string& name) {
  TPChannel* channel = NewChannel(id, kStart, name);
  Common::TPMemoryStream stream;
  EXPECT_TRUE(channel->Write(stream, Client::TPTextEncoding::Utf8));
  Release(channel);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// The channel names the oracle's record reads back as (its "name=" line, hex of UTF-8).
std::string OracleName(int version, bool utf8) {
  std::vector<std::string> args{"channel", std::to_string(version)};
  if (utf8) args.push_back("utf8");
  for (const std::string& line : TestSupport::Lines(TestSupport::RunOracle("config_record.py", args).output)) {
    if (line.rfind("name=", 0) == 0) return TestSupport::BytesFromHex(line.substr(5));
  }
  return {};
}

// The id of the first record of a record's bytes.
int64_t RecordId(const std::string& record) {
  int64_t id = 0;
  std::memcpy(&id, record.data() + 6, sizeof id);
  return id;
}

struct SPForeignCase {
  const char* name;
  SPForeignFrame frame;
  std::vector<int64_t> ids;  // of the frame's records
  std::vector<std::string> names;
  bool takesAppends;
};

// Opens the file whose chain starts with one frame at `position`, finds each record, records one
// more configuration and reopens: it lies in frame 0 behind the used part, or in a new frame 1.
void ExpectReadAndAppended(const std::string& path, int64_t position, const SPForeignCase& foreign) {
  const int32_t used = HeaderAt(path, position).UsedSize;
  {
    Session session(path, false);
    ASSERT_EQ(session.loadResult, 0);
    ASSERT_EQ(session.log->GetChannelCount(), static_cast<int>(foreign.ids.size()));
    for (size_t i = 0; i < foreign.ids.size(); ++i) {
      TPChannel* found = session.log->GetChannelConfig(foreign.ids[i], At(kStart));
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Name, foreign.names[i]);
      Release(found);
    }
    ASSERT_TRUE(session.Add(NewChannel(0x7777, kStart, "appended")));
    EXPECT_EQ(session.Current().GetFrameNumber(), foreign.takesAppends ? 0 : 1);
    EXPECT_EQ(session.Save(), 0);
  }
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), foreign.takesAppends ? 1u : 2u);
  if (foreign.takesAppends) {
    EXPECT_EQ(chain[0].header.UsedSize, used + kDefaultRecordSize + 1);
  } else {
    EXPECT_EQ(chain[0].header.UsedSize, used);
    EXPECT_EQ(chain[0].header.NextFrame, chain[1].position);
  }
  FrameTest::ExpectGoodHdbFile(path);
  Session reopened(path, false);
  EXPECT_EQ(reopened.log->GetChannelCount(), static_cast<int>(foreign.ids.size()) + 1);
  EXPECT_EQ(reopened.NameAt(0x7777, kStart), "appended");
}

void ExpectReadAndAppended(const std::string& path, const SPForeignCase& foreign) {
  ExpectReadAndAppended(path, WriteForeignFile(path, {foreign.frame}).front(), foreign);
}

TEST(ConfigLogForeignFrames, PackedUtf8AndOlderRecordsAreReadAndOnlyPlainFramesTakeAppends) {
  const std::string v13 = OracleRecord(13);
  const std::string v9 = OracleRecord(9);
  const std::string v13utf8 = OracleRecord(13, true);
  ASSERT_FALSE(v13.empty() || v9.empty() || v13utf8.empty());
  const std::string omega = "\xCE\xA9-Sensor";
  const std::string utf8 = v13utf8 + Utf8Record(12, omega);
  const std::vector<SPForeignCase> cases = {
      {"packed",
       {PackedSection(v13 + Utf8Record(12, "plain")), kFrameSize, false, true, false},
       {RecordId(v13), 12},
       {OracleName(13, false), "plain"},
       false},
      {"utf-8", {utf8, kFrameSize, true, false, false}, {RecordId(v13utf8), 12}, {OracleName(13, true), omega}, false},
      {"version 9", {v9, kFrameSize, false, false, false}, {RecordId(v9)}, {OracleName(9, false)}, true},
  };
  for (const SPForeignCase& foreign : cases) {
    SCOPED_TRACE(foreign.name);
    TestSupport::TempDir dir;
    ExpectReadAndAppended(dir.Path("plant.hds"), foreign);
  }
}

// Whole files as the frame generator makes them (configframes.py, written from the format's
// description by someone who has not read this code).
TEST(ConfigLogForeignFrames, GeneratedFramesAreReadAndOnlyPlainFramesTakeAppends) {
  const struct {
    const char* name;
    const char* flags;
    int version;
    const char* generatorName;  // %XX stands for the byte XX
    std::string storedName;
    bool takesAppends;
  } cases[] = {
      {"packed", "utf8 0 packed 1", 13, "Kessel", "Kessel", false},
      {"utf-8", "utf8 1 packed 0", 13, "%CE%A9-Sensor", "\xCE\xA9-Sensor", false},
      {"version 9", "utf8 0 packed 0", 9, "Kessel", "Kessel", true},
  };
  for (const auto& generated : cases) {
    SCOPED_TRACE(generated.name);
    const std::string description = "version 21\nframe position 352 number 0 next 0 " + std::string(generated.flags) +
                                    " max 8128\nchannel " + std::to_string(generated.version) + " id 41 time " +
                                    std::to_string(kStart) + " name " + generated.generatorName + "\n";
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    ASSERT_TRUE(GeneratedFile(path, description));
    ExpectReadAndAppended(path, 352, {generated.name, {}, {41}, {generated.storedName}, generated.takesAppends});
  }
}

TEST(ConfigLogForeignFrames, GeneratedChainPointingBackEndsTheLoad) {
  const std::string description =
      "version 21\n"
      "frame position 352 number 0 next 1376 utf8 0 packed 0 max 1024\n"
      "channel 13 id 1 name a\n"
      "frame position 1376 number 1 next 352 utf8 0 packed 0 max 1024\n"
      "channel 13 id 2 name b\n";
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  ASSERT_TRUE(GeneratedFile(path, description));
  Session session(path, false);
  EXPECT_EQ(session.loadResult, kDropped);
  EXPECT_FALSE(session.log->IsReady());
  EXPECT_EQ(session.db.State.load(), HDB::dsFatalError);
}

}  // namespace
