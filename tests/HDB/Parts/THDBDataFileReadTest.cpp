// Reading part files for read groups: which store serves a read, the containers a read touches
// and the order of their reads, the chain of a part's reads, reads asked for while the part
// opens, searches for earlier values, and the part's channel configurations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ConfigLogTestSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;
using HDB::TPDataFile;
using ValueContainerTest::AddReadGroup;
using ValueContainerTest::ReadSettings;

constexpr int64_t kGroup = 0x6001;
constexpr int64_t kLowChannel = 0x10;
constexpr int64_t kHighChannel = 0x20;
constexpr int64_t kMarkerBit = 0x200;

// A batch of values of one channel, one a second, and whether a flush follows.
struct Batch {
  int64_t channel;
  int64_t first;
  int count;
};

// Stores the batches into a new single-file part, each followed by a flush, and closes it.
void WritePart(const std::string& name, const std::vector<Batch>& batches,
               const std::function<void(TPDataFile&)>& more = {}) {
  MakePart({}, name, 0, [&](FrameTest::PumpedDataBase& db, TPDataFile& part) {
    for (const Batch& batch : batches) {
      for (int i = 0; i < batch.count; ++i) {
        ASSERT_TRUE(part.AddValue(
            Float(batch.channel, batch.first + i * kSecond, static_cast<float>(batch.first / kSecond % 1000 + i))));
      }
      ASSERT_EQ(Flush(db, part).result, 0);
    }
    if (more) more(part);
  });
}

// The drained values as "channel:seconds from kStart", releasing them.
std::vector<std::string> DrainedTimes(HDB::TPHistoricalDataBase& db) {
  std::vector<std::string> times;
  for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) {
    times.push_back(std::to_string(value->channelId) + ":" + std::to_string((value->timeNs - kStart) / kSecond));
    TPValue::Release(value);
  }
  return times;
}

std::vector<std::string> Times(int64_t channel, int first, int count) {
  std::vector<std::string> times;
  for (int i = 0; i < count; ++i) times.push_back(std::to_string(channel) + ":" + std::to_string(first + i));
  return times;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> joined;
  for (const std::vector<std::string>& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// A channel configuration handed over by the part, released at the end of the scope.
class TestChannel {
 public:
  explicit TestChannel(Client::TPChannel* channel) : channel_(channel) {}
  ~TestChannel() { ConfigLogTest::Release(channel_); }
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;
  Client::TPChannel* operator->() const { return channel_; }
  bool operator==(std::nullptr_t) const { return channel_ == nullptr; }

 private:
  Client::TPChannel* channel_;
};

// A part reopened from an existing file for reading, with the read group of the test.
class DataFileRead : public testing::Test {
 protected:
  void OpenPart(const std::vector<int64_t>& channels, const ReadSettings& settings) {
    part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    AddReadGroup(db, kGroup, channels, settings);
  }
  Outcome Read() {
    return RunChain(db, [&] { return part->ReadValues(0, kGroup); });
  }
  void TearDown() override { part.reset(); }

  TestSupport::TempDir dir;
  PartDataBase db;
  std::unique_ptr<TPDataFile> part;
};

// A raw read hands every value of the channels' containers over, sets the source precision to
// 1 and ends with the part's done step; the read chain is empty afterwards.
TEST_F(DataFileRead, ARawReadHandsEveryValueOver) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 3}, {kHighChannel, kStart + 10 * kSecond, 2}});
  OpenPart({kLowChannel, kHighChannel}, {.begin = kStart, .end = kStart + 100 * kSecond});
  db.SetSourcePrecision(&kGroup, 7);
  const Outcome read = Read();
  EXPECT_GT(read.answer, 0);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(db.GetSourcePrecision(kGroup), 1);
  EXPECT_EQ(DrainedTimes(db), Joined({Times(kLowChannel, 0, 3), Times(kHighChannel, 10, 2)}));
  EXPECT_EQ(part->GetPendingReads(), 0);
  EXPECT_EQ(part->GetReadTicket(), 0);
}

// Containers that must be loaded are read in the order of their first frames in the file, each
// channel offering only its front container: the lower channel's containers lie at a high and
// a low place (in time order), the higher channel's in between, so the higher channel's goes
// first, then the lower channel's two in time order.
TEST_F(DataFileRead, ContainersToLoadAreReadInFileOrderOfTheirFronts) {
  WritePart(
      dir.Path("data"),
      {{kLowChannel, kStart + 100 * kSecond, 2}, {kHighChannel, kStart + 50 * kSecond, 2}, {kLowChannel, kStart, 2}});
  OpenPart({kHighChannel, kLowChannel}, {.begin = kStart, .end = kStart + 200 * kSecond});
  const Outcome read = Read();
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(DrainedTimes(db),
            Joined({Times(kHighChannel, 50, 2), Times(kLowChannel, 0, 2), Times(kLowChannel, 100, 2)}));
  HDB::TPValueFrameManager& index = *part->GetValueIndex();
  const int64_t lowFirst = index.GetReadContainer(kLowChannel, kStart)->GetFirstFramePosition();
  const int64_t lowSecond = index.GetReadContainer(kLowChannel, kStart + 100 * kSecond)->GetFirstFramePosition();
  const int64_t high = index.GetReadContainer(kHighChannel, kStart)->GetFirstFramePosition();
  EXPECT_LT(lowSecond, high);
  EXPECT_LT(high, lowFirst);
}

// Containers in memory are read at once, in the channels' ascending order, before those to load.
TEST_F(DataFileRead, ContainersInMemoryAreReadFirst) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 2}, {kHighChannel, kStart + 50 * kSecond, 2}});
  OpenPart({kHighChannel, kLowChannel}, {.begin = kStart, .end = kStart + 200 * kSecond});
  // A read of the higher channel alone brings its container into memory.
  AddReadGroup(db, kGroup + 1, {kHighChannel}, {.begin = kStart, .end = kStart + 200 * kSecond});
  EXPECT_EQ(RunChain(db, [&] { return part->ReadValues(0, kGroup + 1); }).result, 0);
  ASSERT_FALSE(part->GetValueIndex()->GetReadContainer(kHighChannel, kStart)->IsNotLoaded());
  ASSERT_TRUE(part->GetValueIndex()->GetReadContainer(kLowChannel, kStart)->IsNotLoaded());
  EXPECT_EQ(Read().result, 0);
  EXPECT_EQ(DrainedTimes(db), Joined({Times(kHighChannel, 50, 2), Times(kLowChannel, 0, 2)}));
}

// The containers a raw read queues at a time, for the scope.
class ScopedReadWindow {
 public:
  explicit ScopedReadWindow(int window) : saved_(TPDataFile::ReadWindow.exchange(window)) {}
  ~ScopedReadWindow() { TPDataFile::ReadWindow.store(saved_); }
  ScopedReadWindow(const ScopedReadWindow&) = delete;
  ScopedReadWindow& operator=(const ScopedReadWindow&) = delete;

 private:
  const int saved_;
};

// Five containers to load, their first frames in write order: the merged order is the higher
// channel's at 50 s, the lower one's at 0 s and 100 s, the higher one's at 150 s, the lower
// one's at 300 s.
const std::vector<Batch> kFiveContainers = {{kLowChannel, kStart + 100 * kSecond, 2},
                                            {kHighChannel, kStart + 50 * kSecond, 2},
                                            {kLowChannel, kStart, 2},
                                            {kHighChannel, kStart + 150 * kSecond, 2},
                                            {kLowChannel, kStart + 300 * kSecond, 2}};

// A read longer than its window makes and queues its containers a window at a time, the next
// window once the one before is read: the same values in the same order, whatever the window,
// and nothing pending at the end.
TEST_F(DataFileRead, ALongReadQueuesItsContainersAWindowAtATime) {
  WritePart(dir.Path("data"), kFiveContainers);
  for (const int window : {1, 2, 4, 5}) {
    SCOPED_TRACE(window);
    ScopedReadWindow setting(window);
    part.reset();
    OpenPart({kHighChannel, kLowChannel}, {.begin = kStart, .end = kStart + 400 * kSecond});
    Outcome read;
    read.answer = part->ReadValues(0, kGroup);
    EXPECT_GT(read.answer, 0);
    EXPECT_EQ(part->GetValueContainerCount(), window);
    EngineTest::TicketWatch watch;
    EngineTest::WatchTicket(db, read.answer, watch);
    db.RunAll();
    EXPECT_TRUE(watch.done.load());
    EXPECT_EQ(watch.result.load(), 0);
    EXPECT_EQ(DrainedTimes(db), Joined({Times(kHighChannel, 50, 2), Times(kLowChannel, 0, 2), Times(kLowChannel, 100, 2),
                                        Times(kHighChannel, 150, 2), Times(kLowChannel, 300, 2)}));
    EXPECT_EQ(part->GetPendingReads(), 0);
    EXPECT_EQ(part->GetReadTicket(), 0);
  }
}

// A read stopped with its steps aborted drops the windows not yet queued: nothing more is made
// or read, nothing stays pending, and the part closes.
TEST_F(DataFileRead, AnAbortedLongReadQueuesNoFurtherWindow) {
  WritePart(dir.Path("data"), kFiveContainers);
  ScopedReadWindow setting(2);
  OpenPart({kHighChannel, kLowChannel}, {.begin = kStart, .end = kStart + 400 * kSecond});
  ASSERT_GT(part->ReadValues(0, kGroup), 0);
  EXPECT_EQ(part->GetPendingReads(), 2);  // the window step and the done step
  ASSERT_TRUE(db.StopData(kGroup, true));
  db.RunAll();
  EXPECT_EQ(part->GetPendingReads(), 0);
  EXPECT_LE(part->GetValueContainerCount(), 2);
  EXPECT_LE(DrainedTimes(db).size(), 4u);
  EXPECT_EQ(RunChain(db, [&] { return part->Close(0, true); }).result, 0);
}

// With the request's Option2 1 each channel's read takes only its first overlapping container.
TEST_F(DataFileRead, Option2LimitsEachChannelToItsFirstContainer) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 2}, {kLowChannel, kStart + 100 * kSecond, 2}});
  OpenPart({kLowChannel}, {.begin = kStart, .end = kStart + 200 * kSecond, .option2 = 1});
  EXPECT_EQ(Read().result, 0);
  EXPECT_EQ(DrainedTimes(db), Times(kLowChannel, 0, 1));
  const HDB::SPValueContainerList* slices = part->GetValueIndex()->GetSlices(kLowChannel);
  ASSERT_EQ(slices->Slices.size(), 2u);
  EXPECT_EQ(std::next(slices->Slices.begin())->second.Container, nullptr) << "the second container is not touched";
}

// Markers: a type mask of the marker bit alone reads only the no-mean store; with other types
// the containers are read behind it.
TEST_F(DataFileRead, MarkersComeFromTheNoMeanStore) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 2}},
            [](TPDataFile& part) { ASSERT_TRUE(part.AddValue(Marker(kLowChannel, kStart + 5 * kSecond, "mark"))); });
  for (const int64_t mask : {kMarkerBit, Client::SPDataRequest::DefaultTypeMask | kMarkerBit}) {
    PartDataBase readDb;
    std::unique_ptr<TPDataFile> reader = NewPart(readDb, dir.Path("data"));
    ASSERT_EQ(Open(readDb, *reader).result, 0);
    AddReadGroup(readDb, kGroup, {kLowChannel}, {.begin = kStart, .end = kStart + 100 * kSecond, .typeMask = mask});
    readDb.SetSourcePrecision(&kGroup, 7);
    EXPECT_EQ(RunChain(readDb, [&] { return reader->ReadValues(0, kGroup); }).result, 0);
    const std::vector<std::string> times = DrainedTimes(readDb);
    if (mask == kMarkerBit) {
      EXPECT_EQ(times, Times(kLowChannel, 5, 1));
      EXPECT_EQ(readDb.GetSourcePrecision(kGroup), 7) << "no container read";
    } else {
      EXPECT_EQ(times, Joined({Times(kLowChannel, 5, 1), Times(kLowChannel, 0, 2)}));
    }
  }
}

// A read or search asked for while the part opens, after a fatal error dropped the open's
// tickets: the redone step answers -307 (-309) and queues nothing, instead of waiting for the
// open again and again; the read's chain ends with it.
TEST_F(DataFileRead, ReadsAfterAnOpenThatAFatalErrorDroppedEnd) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 3}});
  part = NewPart(db, dir.Path("data"));
  AddReadGroup(db, kGroup, {kLowChannel}, {.begin = kStart, .end = kStart + 100 * kSecond});
  ASSERT_GT(part->Open(0), 0);
  db.FatalFileError("a test drops the open");
  const size_t tickets = db.TicketCount();
  ASSERT_EQ(part->DoReadValues(0, nullptr, kGroup), HDB::HDBERR_PART_NOT_READY);
  ASSERT_EQ(part->DoSearchPreValues(0, nullptr, kGroup), HDB::HDBERR_PART_SEARCH_NOT_READY);
  EXPECT_EQ(db.TicketCount(), tickets);
  EXPECT_EQ(RunChain(db, [&] { return part->ReadValues(0, kGroup); }).result, HDB::HDBERR_PART_NOT_READY);
  EXPECT_FALSE(part->IsReady());
  EXPECT_TRUE(DrainedTimes(db).empty());
}

// A part outside the request queues nothing and answers the wait it was given.
TEST_F(DataFileRead, APartOutsideTheRequestQueuesNothing) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 2}});
  part = std::make_unique<TPDataFile>(&db, dir.Path("data"), kStart, kStart + 10 * kSecond, 0);
  ASSERT_EQ(Open(db, *part).result, 0);
  AddReadGroup(db, kGroup, {kLowChannel}, {.begin = kStart + 20 * kSecond, .end = kStart + 30 * kSecond});
  const size_t tickets = db.TicketCount();
  EXPECT_EQ(part->ReadValues(0, kGroup), 0);
  EXPECT_EQ(part->ReadValues(1234, kGroup), 1234);
  EXPECT_EQ(db.TicketCount(), tickets);
  EXPECT_EQ(part->GetPendingReads(), 0);
}

// Reads of a part that is still opening run after the open; without a pending open a part that
// is not ready answers -307 (reads) and -309 (searches); an unknown group -308 and -310.
TEST_F(DataFileRead, ReadsWhileOpeningAndUnreadyParts) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 3}});
  part = NewPart(db, dir.Path("data"));
  AddReadGroup(db, kGroup, {kLowChannel}, {.begin = kStart, .end = kStart + 100 * kSecond});
  EXPECT_EQ(part->ReadValues(0, kGroup), HDB::HDBERR_PART_NOT_READY);
  EXPECT_EQ(part->SearchPreValues(0, kGroup), HDB::HDBERR_PART_SEARCH_NOT_READY);
  EXPECT_EQ(part->ReadValues(0, kGroup + 1), HDB::HDBERR_PART_READ_GROUP);
  EXPECT_EQ(part->SearchPreValues(0, kGroup + 1), HDB::HDBERR_PART_SEARCH_GROUP);
  const int open = part->Open(0);
  ASSERT_GT(open, 0);
  const Outcome read = Read();
  EXPECT_GT(read.answer, 0);
  EXPECT_EQ(read.result, 0);
  EXPECT_TRUE(part->IsReady());
  EXPECT_EQ(DrainedTimes(db), Times(kLowChannel, 0, 3));
  EXPECT_EQ(part->GetPendingReads(), 0);
}

// A search takes the channels whose read position wants earlier values (moving their positions
// back over the values found); one that wants none is not searched.
TEST_F(DataFileRead, ASearchSkipsChannelsThatWantNoEarlierValues) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 3}, {kHighChannel, kStart, 3}});
  OpenPart({kLowChannel, kHighChannel}, {.begin = kStart + 10 * kSecond, .end = kStart + 100 * kSecond, .before = 2});
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(kGroup);
    group->ReadChannelInfo[kHighChannel].RemainingCount = 0;
    Client::TPChannelGroup::Release(group);
  }
  const Outcome searched = RunChain(db, [&] { return part->SearchPreValues(0, kGroup); });
  EXPECT_GT(searched.answer, 0);
  EXPECT_EQ(searched.result, 0);
  EXPECT_EQ(ValueContainerTest::ReadPosition(db, kGroup, kLowChannel), std::make_pair(kStart + kSecond, 0));
  EXPECT_EQ(ValueContainerTest::ReadPosition(db, kGroup, kHighChannel), std::make_pair(kStart + 10 * kSecond, 0));
  EXPECT_EQ(part->GetValueIndex()->GetSlices(kHighChannel)->Slices.begin()->second.Container, nullptr);
  EXPECT_EQ(part->GetPendingReads(), 0);
}

// A close waits for the part's last read.
TEST_F(DataFileRead, ACloseWaitsForTheLastRead) {
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 3}});
  OpenPart({kLowChannel}, {.begin = kStart, .end = kStart + 100 * kSecond});
  const int read = part->ReadValues(0, kGroup);
  ASSERT_GT(read, 0);
  const int readTicket = part->GetReadTicket();
  ASSERT_GT(readTicket, 0);
  EXPECT_EQ(part->GetPendingReads(), 1);
  const int close = part->Close(0, true);
  const std::optional<EngineTest::SPCommandTicket> closeTicket = db.Ticket(close);
  ASSERT_TRUE(closeTicket.has_value());
  EXPECT_TRUE(closeTicket->Wait1 == readTicket || closeTicket->Wait2 == readTicket);
  db.RunAll();
  EXPECT_EQ(DrainedTimes(db), Times(kLowChannel, 0, 3));
  EXPECT_FALSE(part->IsWritable());
}

// Configurations: a channel with values but none stored gets a channel of the part's own and
// is listed with a line; configurations reach a ready part only; the current ones of the
// channels a write group holds are copied into another part.
TEST_F(DataFileRead, ChannelConfigurations) {
  TestSupport::ScopedRecordingLog log;
  WritePart(dir.Path("data"), {{kLowChannel, kStart, 2}, {kHighChannel, kStart, 2}}, [](TPDataFile& part) {
    ASSERT_TRUE(part.AddChannelConfig(ConfigLogTest::NewChannel(kLowChannel, kStart, "low")));
  });
  const std::string before = ReadFile(dir.Path("data.hds"));
  part = NewPart(db, dir.Path("data"));
  ASSERT_GT(part->Open(0), 0);
  Client::TPChannel* early = ConfigLogTest::NewChannel(kLowChannel, kStart + kSecond, "early");
  EXPECT_FALSE(part->AddChannelConfig(early)) << "the part is still opening";
  ConfigLogTest::Release(early);
  db.RunAll();
  EXPECT_TRUE(ReadFile(dir.Path("data.hds")) == before) << "the header is untouched";

  const TPUTCTime now = At(kStart + 10 * kSecond);
  TestChannel low(part->GetChannelConfig(kLowChannel, &now));
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->Name, "low");
  TestChannel high(part->GetChannelConfig(kHighChannel, &now));
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->Name, "ChannelID:0x0000000000000020");
  EXPECT_EQ(high->TypeMajor, 0xFFFF);
  EXPECT_EQ(high->TypeMinor, 0);
  EXPECT_EQ(part->GetChannelConfig(0x99, &now), nullptr);

  auto* group = new Client::TPChannelGroup(0x99, false, 1, db.GetDataBaseId(), 21);
  group->Lock();
  group->AddChannel(0x1234);
  group->UnlockQuiet();
  log.Take();
  part->GetChannelList(group);
  Client::TPChannelIDSet channels;
  group->GetChannelList(channels);
  EXPECT_EQ(channels, (Client::TPChannelIDSet{kLowChannel, kHighChannel}));
  // The channel's own line is for the log (a Warning marked debug, which a console does not
  // echo); one plain Warning counts the channels.
  const std::vector<TestSupport::LogEntry> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text,
            "Channel 0x0000000000000020 has no configuration stored in file: " + dir.Path("data") + ".*.");
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_NE(lines[0].flags & LOG_FLAG_DEBUG, 0u);
  EXPECT_EQ(lines[1].text,
            "Channels without a configuration stored in file " + dir.Path("data") + ".*: 1 (the log names each).");
  EXPECT_EQ(lines[1].priority, LOG_WARNING);
  EXPECT_EQ(lines[1].flags & LOG_FLAG_DEBUG, 0u);

  // Into a new part: only the channels that a write group holds.
  group->Lock();
  group->DelAllChannel();
  group->AddChannel(kLowChannel);
  group->UnlockQuiet();
  db.AddWriteGroup(group);
  std::unique_ptr<TPDataFile> target = NewPart(db, dir.Path("next"));
  ASSERT_EQ(Open(db, *target).result, 0);
  ASSERT_TRUE(part->AddChannelConfig(ConfigLogTest::NewChannel(kHighChannel, kStart, "high")));
  part->CopyChannelConfigs(target.get());
  TestChannel copied(target->GetChannelConfig(kLowChannel, &now));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->Name, "low");
  EXPECT_EQ(target->GetChannelConfig(kHighChannel, &now), nullptr);
  EXPECT_EQ(Close(db, *target).result, 0);
}

}  // namespace
