// Device values and channels through the database as the converter stores them, in a single
// file and in a multi-part database. The records of the device-record generator, each decoded
// into a channel of its value type with a time of its own, go through a write group (storage
// started, values handed over, storage stopped, flushed, closed) and read back by range from a
// read-only reopen equal to the decoded values. Channels built from generated documents, filed
// at their time, are the configurations read back at that time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannel.h"
#include "DeviceConfigGenerator.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "TarnexTestSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/MiniJson.h"
#include "support/ReadBackSupport.h"
#include "support/ReadRangeTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using Client::TPChannel;
using Client::TPValue;
using Client::TPValueState;
using TarnexTest::ValuePtr;
using ValueFrameTest::At;

constexpr uint32_t kDeviceId = 0x5A5A0001;
constexpr uint64_t kClosingState = 0x40000010;
constexpr uint64_t kHoldingBits = TPValueState::HeapPayload | TPValueState::ScalarPayload;
constexpr int64_t kSecondNs = 1'000'000'000;
// Header offsets of a device record (big-endian in either payload order).
constexpr size_t kChannelOffset = 0;
constexpr size_t kSecondsOffset = 8;

// Stops the group's storage, flushes and closes: nothing lost, no failure.
void StopAndClose(StoringTest::StoringDataBase& db, int64_t groupId) {
  int64_t stopFlush = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &stopFlush));
  if (stopFlush != 0) {
    EXPECT_TRUE(db.WaitReport(stopFlush));
  }
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
  EXPECT_FALSE(db.GetFailureRecord().Failing()) << db.GetFailureRecord().FirstError;
}

const std::vector<bool> kKinds{false, true};  // a single file, a multi-part database
std::string PathOf(const TestSupport::TempDir& dir, bool multiPart) {
  return dir.Path(multiPart ? "device.hdd" : "device.hds");
}

// ---- Values ----

std::string GeneratedPath(const std::string& name) { return std::string(MORVANE_DEVICE_RECORDS_DIR) + "/" + name; }

// The record's bytes with another channel number and its seconds moved on by `addSeconds`.
std::string Restamped(std::string record, uint32_t channel, uint32_t addSeconds) {
  const auto put = [&](size_t offset, uint32_t word) {
    for (int n = 0; n < 4; ++n) record[offset + n] = static_cast<char>(word >> (24 - 8 * n));
  };
  uint32_t seconds = 0;
  for (int n = 0; n < 4; ++n) seconds = (seconds << 8) | static_cast<uint8_t>(record[kSecondsOffset + n]);
  put(kChannelOffset, channel);
  put(kSecondsOffset, seconds + addSeconds);
  return record;
}

// The device channel of a decoded value: one per value type and raw-samples flag.
uint32_t ChannelOf(int valueType, bool rawSamples) {
  return static_cast<uint32_t>(valueType * 2 + (rawSamples ? 1 : 0));
}

struct SPDecoded {
  std::string name;  // the manifest's record name
  ValuePtr value;
};

// Every value record of the generator's stream decoded with both raw-samples flags, each into
// the channel of its type with the k-th value of a channel moved on by k seconds; by channel.
std::map<int64_t, std::vector<SPDecoded>> DecodeManifest() {
  std::map<int64_t, std::vector<SPDecoded>> decoded;
  const std::string text = DataFileTest::ReadFile(GeneratedPath("manifest.json"));
  EXPECT_FALSE(text.empty()) << "no manifest: run ctest -R Generator.device_records first";
  if (text.empty()) return decoded;
  const MiniJson::Value manifest = MiniJson::Parse(text);
  std::map<std::string, std::string> streams;
  std::map<uint32_t, uint32_t> counts;
  for (const MiniJson::Value& entry : manifest["records"].items) {
    if (entry["result"]["kind"].text != "value") continue;
    const std::string& stream = entry["stream"].text;
    if (!streams.contains(stream)) streams[stream] = DataFileTest::ReadFile(GeneratedPath(stream));
    const std::string bytes = streams[stream].substr(entry["offset"].UInt(), entry["size"].UInt());
    for (const bool raw : {true, false}) {
      const uint32_t channel = ChannelOf(static_cast<int>(entry["result"]["type"].Int()), raw);
      TarnexTest::Reading reading(Restamped(bytes, channel, counts[channel]++));
      EXPECT_TRUE(reading.ok) << entry["name"].text;
      ValuePtr value = reading.Value(raw, kDeviceId);
      EXPECT_NE(value, nullptr) << entry["name"].text << ": " << Tarnex::NoValueReasonText(reading.reason);
      if (!value) continue;
      decoded[value->channelId].push_back({entry["name"].text, std::move(value)});
    }
  }
  return decoded;
}

// Equal header fields, the state aside from how the payload is held.
bool SameHeader(const TPValue& a, const TPValue& b) {
  return a.ConversionFlags() == b.ConversionFlags() && a.type == b.type && a.kind == b.kind &&
         a.channelId == b.channelId && (a.state & ~kHoldingBits) == (b.state & ~kHoldingBits) && a.timeNs == b.timeNs &&
         a.timeZone == b.timeZone && a.timeDaylight == b.timeDaylight && a.timeReserved == b.timeReserved &&
         a.timeFlags == b.timeFlags;
}

// An empty 8-bit text: its stored form reads back without a buffer, which IsEqual calls unequal to
// the decoder's empty buffer.
bool EmptyText(const TPValue& value) { return value.type == Client::TPValueType::String && value.payloadSize == 0; }

// Whether the value read back is the decoded one: time, state, kind, type and payload.
bool SameAsDecoded(const TPValue& read, const TPValue& decoded) {
  if (!SameHeader(read, decoded)) return false;
  if (EmptyText(read) && EmptyText(decoded)) return true;
  const ValuePtr restated(TPValue::NewCopy(read, read.timeNs, decoded.state));
  return restated && TarnexTest::SameValue(restated.get(), &decoded);
}

std::string Show(const TPValue& value) {
  return std::to_string(value.timeNs) + " type " + std::to_string(static_cast<int>(value.type)) + " state " +
         std::to_string(value.state) + " zone " + std::to_string(value.timeZone) + "/" +
         std::to_string(value.timeDaylight) + " flags " + std::to_string(value.timeFlags) + " " + value.GetText() +
         " (" + std::to_string(value.payloadSize) + " bytes)";
}

// The values read of one channel against the decoded ones it took, in time order: each decoded
// value once, besides at most one closing value of StopStorage.
void ExpectChannel(const std::vector<ValuePtr>& read, const std::vector<const SPDecoded*>& taken) {
  size_t next = 0;
  int closing = 0;
  for (const ValuePtr& value : read) {
    if (next < taken.size() && SameAsDecoded(*value, *taken[next]->value)) {
      ++next;
    } else if ((value->state & kClosingState) == kClosingState) {
      ++closing;
    } else {
      ADD_FAILURE() << "read " << Show(*value) << "; expected "
                    << (next < taken.size() ? taken[next]->name + ": " + Show(*taken[next]->value) : "nothing");
      return;
    }
  }
  EXPECT_EQ(next, taken.size()) << "values not read back";
  EXPECT_LE(closing, 1) << "closing values";
}

using TPTaken = std::map<int64_t, std::vector<const SPDecoded*>>;

// Hands a copy of every decoded value over through one write group, channel by channel in time
// order, and closes the database; the values it took by channel. Only a value with an invalid
// time stamp is refused, and the hand-over says so.
TPTaken WriteValues(const std::string& path, bool multiPart, const std::map<int64_t, std::vector<SPDecoded>>& decoded) {
  TPTaken taken;
  std::vector<int64_t> channels;
  int64_t first = INT64_MAX;
  for (const auto& [channel, values] : decoded) {
    channels.push_back(channel);
    first = std::min(first, values.front().value->timeNs);
  }
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  db.SetMeanValuePrecision(5);
  db.SetStoreMeanMinMaxValues(true);
  EXPECT_TRUE(StoringTest::OpenAndWait(db, path, multiPart));
  const int64_t groupId = StoringTest::MakeGroup(db, channels);
  EXPECT_TRUE(db.StartStorage(groupId, At(first - kSecondNs), TPUTCTime::MaxTime(), false));
  for (const auto& [channel, values] : decoded) {
    for (const SPDecoded& entry : values) {
      const bool valid = entry.value->GetStamp().IsValid();
      EXPECT_EQ(StoringTest::HandOver(db, TPValue::NewCopy(*entry.value), groupId), valid) << entry.name;
      if (valid) taken[channel].push_back(&entry);
    }
  }
  StopAndClose(db, groupId);
  return taken;
}

// Reads the database back as the converter does (all channels at once, then each alone): every
// value taken, in time order, and nothing else but the closing values.
void ExpectValuesRead(const std::string& path, bool multiPart, const TPTaken& taken) {
  std::vector<int64_t> stored;
  for (const auto& [channel, values] : taken) stored.push_back(channel);
  // Pass 0 all channels, pass n+1 the n-th stored channel alone.
  std::vector<std::map<int64_t, std::vector<ValuePtr>>> passes(stored.size() + 1);
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(path, multiPart, stored, [&](int pass, TPValue* value) {
    passes[static_cast<size_t>(pass + 1)][value->channelId].emplace_back(value);
  });
  ASSERT_TRUE(back.opened);
  EXPECT_TRUE(back.Complete());
  EXPECT_FALSE(back.Damaged());
  std::vector<int64_t> listed = back.listedChannels;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, stored);
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    SCOPED_TRACE(pass == 0 ? "all channels" : "channel " + std::to_string(stored[pass - 1]));
    EXPECT_EQ(passes[pass].size(), pass == 0 ? stored.size() : 1u);
    for (const auto& [channel, values] : taken) {
      if (pass != 0 && channel != stored[pass - 1]) continue;
      SCOPED_TRACE("channel " + std::to_string(channel));
      ExpectChannel(passes[pass][channel], values);
    }
  }
}

// Decoded values of every kind, written through a write group into a single file and into a
// multi-part database, read back by range as the converter reads: equal in time, state and
// payload.
TEST(DeviceValuesDataBaseGenerated, DecodedValuesReadBackByRange) {
  HDB::HDBWriteStartup();
  std::map<int64_t, std::vector<SPDecoded>> decoded = DecodeManifest();
  ASSERT_FALSE(decoded.empty());
  std::set<int> types;
  for (auto& [channel, values] : decoded) {
    std::stable_sort(values.begin(), values.end(),
                     [](const SPDecoded& a, const SPDecoded& b) { return a.value->timeNs < b.value->timeNs; });
    for (size_t n = 1; n < values.size(); ++n)
      ASSERT_LT(values[n - 1].value->timeNs, values[n].value->timeNs) << values[n].name << ": times of a channel";
    types.insert(static_cast<int>(values.front().value->type));
  }
  // Numbers, texts, times, status, pairs, block-time, spectrum, block-bool, characteristic.
  EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4, 5, 7, 11, 12, 13, 14, 15, 16, 19}));
  for (const bool multiPart : kKinds) {
    SCOPED_TRACE(multiPart ? "multi-part" : "single file");
    TestSupport::TempDir dir;
    const std::string path = PathOf(dir, multiPart);
    const TPTaken taken = WriteValues(path, multiPart, decoded);
    ASSERT_FALSE(HasFailure());
    ExpectValuesRead(path, multiPart, taken);
  }
}

// ---- Channels ----

constexpr uint32_t kConfigDevice = 0x0012AB34;

struct ChannelReleaser {
  void operator()(TPChannel* channel) const { channel->ReleaseReference(); }
};
using ChannelPtr = std::unique_ptr<TPChannel, ChannelReleaser>;

// A built channel and the time it is filed at.
struct SPFiled {
  ChannelPtr channel;
  TPUTCTime time;
};

// Every `Config` of the document's `ChannelList` built for the configuration device.
std::vector<ChannelPtr> BuildAll(Common::TPXMLConfig& config) {
  std::vector<ChannelPtr> built;
  Common::TPXMLNode* list = config.Root()->GetChild("ChannelList");
  for (Common::TPXMLNode* node = list ? list->InternalGetFirstChild(false) : nullptr; node;
       node = list->InternalGetNextChild(node, false)) {
    Tarnex::TPReferencedIds refs;
    ChannelPtr channel(Tarnex::BuildChannelFromConfig(node, kConfigDevice, &config, refs));
    EXPECT_NE(channel, nullptr);
    if (channel) built.push_back(std::move(channel));
  }
  return built;
}

// Files a copy of every channel at its time through one write group, storage started and
// stopped, flushed and closed.
void FileChannels(const std::string& path, bool multiPart, const std::vector<SPFiled>& filed) {
  std::set<int64_t> ids;
  int64_t first = INT64_MAX;
  for (const SPFiled& entry : filed) {
    ids.insert(entry.channel->ID);
    first = std::min(first, entry.time.count);
  }
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, multiPart));
  const int64_t groupId = StoringTest::MakeGroup(db, std::vector<int64_t>(ids.begin(), ids.end()));
  for (const SPFiled& entry : filed) {
    EXPECT_TRUE(db.AddChannelConfig(new TPChannel(*entry.channel, groupId), groupId, entry.time))
        << entry.channel->Name;
  }
  ASSERT_TRUE(db.StartStorage(groupId, At(first), TPUTCTime::MaxTime(), false));
  StopAndClose(db, groupId);
}

// The configurations valid at `time` of the channels, read from the database opened read-only,
// by channel ID.
std::map<int64_t, ChannelPtr> ConfigsAt(const std::string& path, bool multiPart, const std::vector<int64_t>& ids,
                                        const TPUTCTime& time) {
  std::map<int64_t, ChannelPtr> read;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  EXPECT_TRUE(ReadRangeTest::OpenReadOnly(db, path, multiPart));
  const int64_t groupId = ReadRangeTest::MakeReadGroup(db, ids, ReadBack::kFullCount);
  EXPECT_TRUE(db.StartChannelConfig(groupId, time));
  size_t delivered = 0;
  EXPECT_TRUE(EngineTest::WaitUntil([&] {
    Common::TPValueList values;
    db.ReadValueBuffer(groupId, values);
    for (TPValue* value : values) {
      ++delivered;
      EXPECT_EQ(value->type, Client::TPValueType::ChannelConfig);
      auto* channel = dynamic_cast<TPChannel*>(value->GetChannelConfig());
      if (channel) {
        channel->AddReference();
        read[value->channelId].reset(channel);
      }
      TPValue::Release(value);
    }
    return delivered >= ids.size();
  })) << delivered << " of " << ids.size() << " configurations";
  EXPECT_EQ(delivered, ids.size());
  db.DeleteReadGroup(groupId);
  db.Close();
  EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed; }));
  return read;
}

// Each channel read back at `time` is the one filed for it, in its stored form.
void ExpectConfigsAt(const std::string& path, bool multiPart, const std::vector<const SPFiled*>& wanted,
                     const TPUTCTime& time) {
  std::vector<int64_t> ids;
  for (const SPFiled* entry : wanted) ids.push_back(entry->channel->ID);
  const std::map<int64_t, ChannelPtr> read = ConfigsAt(path, multiPart, ids, time);
  for (const SPFiled* entry : wanted) {
    const TPChannel& built = *entry->channel;
    const auto found = read.find(built.ID);
    ASSERT_NE(found, read.end()) << built.Name;
    EXPECT_TRUE(Client::EqualOnDisk(*found->second, built)) << built.Name << " read as " << found->second->Name;
  }
}

// The channels of a generated device tree, filed at their change time, are the configurations
// read back at that time, in a single file and in a multi-part database.
TEST(DeviceChannelsDataBase, BuiltTreeReadsBackAtItsTime) {
  HDB::HDBWriteStartup();
  const TarnexTest::StillClock clock;
  TarnexTest::DeviceDocument document;
  TarnexTest::GenerateDeviceTree(5, document);
  std::vector<SPFiled> filed;
  for (ChannelPtr& channel : BuildAll(document.Config())) {
    const TPUTCTime time = channel->ChangeTime;
    filed.push_back({std::move(channel), time});
  }
  ASSERT_GE(filed.size(), 20u);
  std::vector<const SPFiled*> wanted;
  for (const SPFiled& entry : filed) {
    EXPECT_EQ(entry.time, filed.front().time) << entry.channel->Name << ": built at the still clock's time";
    wanted.push_back(&entry);
  }
  for (const bool multiPart : kKinds) {
    SCOPED_TRACE(multiPart ? "multi-part" : "single file");
    TestSupport::TempDir dir;
    FileChannels(PathOf(dir, multiPart), multiPart, filed);
    ExpectConfigsAt(PathOf(dir, multiPart), multiPart, wanted, filed.front().time);
  }
}

// Two versions of each channel, each from its own file with its own name and unit and filed at
// its own time: the configuration read back at a time is the version valid then.
TEST(DeviceChannelsDataBase, VersionsReadBackAtTheirTimes) {
  HDB::HDBWriteStartup();
  struct SPChannelRow {
    uint32_t id;
    const char* dataType;
  };
  const std::vector<SPChannelRow> rows{{0x1A, "Float"}, {0x2B, "Boolean"}, {0x07, "String"}, {0x3C, "Integer"}};
  constexpr int64_t kDaySeconds = 86400;
  TestSupport::TempDir files;
  std::vector<SPFiled> filed;  // per version, the rows in order
  for (int version = 1; version <= 2; ++version) {
    for (const SPChannelRow& row : rows) {
      const std::string suffix = std::to_string(row.id) + " v" + std::to_string(version);
      const std::string path = files.Path("channel " + suffix + ".xml");
      ASSERT_TRUE(TarnexTest::WriteSingleChannelFile(path, row.id, row.dataType, "Gerät " + suffix,
                                                     "€/" + std::to_string(version), version * kDaySeconds, false));
      Common::TPXMLConfig file(Common::SPXMLConfigSettings{path, true, 0, false});
      std::vector<ChannelPtr> built = BuildAll(file);
      ASSERT_EQ(built.size(), 1u) << path;
      const TPUTCTime time = built[0]->ChangeTime;
      filed.push_back({std::move(built[0]), time});
    }
  }
  const TPUTCTime first = filed.front().time;
  const TPUTCTime second = filed.back().time;
  ASSERT_LT(first.count, second.count);
  struct SPTimeRow {
    const char* what;
    TPUTCTime time;
    size_t version;  // 0 the first, 1 the second
  };
  const std::vector<SPTimeRow> times{{"the first version's time", first, 0},
                                     {"just before the second", At(second.count - 1), 0},
                                     {"the second version's time", second, 1}};
  for (const bool multiPart : kKinds) {
    SCOPED_TRACE(multiPart ? "multi-part" : "single file");
    TestSupport::TempDir dir;
    FileChannels(PathOf(dir, multiPart), multiPart, filed);
    for (const SPTimeRow& row : times) {
      SCOPED_TRACE(row.what);
      std::vector<const SPFiled*> wanted;
      for (size_t n = 0; n < rows.size(); ++n) wanted.push_back(&filed[row.version * rows.size() + n]);
      ExpectConfigsAt(PathOf(dir, multiPart), multiPart, wanted, row.time);
    }
  }
}

}  // namespace
