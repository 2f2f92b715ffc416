#pragma once
// Helpers of the value-container and value-index tests: a part file played by the test over a
// real single file (its header frame, its value index, the values it feeds to its means and the
// searches it passes on), write and read groups, and the steps of creating, flushing and
// reopening a part through a database whose threads the test plays or that runs its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBValueFrameManager.h"
#include "support/EngineTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/ReadGroupTestSupport.h"
#include "support/RecordingLog.h"
#include "support/ThreadTestSupport.h"
#include "support/ValueFrameTestSupport.h"

namespace ValueContainerTest {

using Client::TPValue;
using HDB::TPChannelValueContainer;
using HDB::TPValueFrameManager;
using ValueFrameTest::At;
using EngineTest::RunAndWait;
using EngineTest::WatchOnDataBaseThread;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;

inline constexpr int64_t kMillisecond = 1'000'000;

// A sample float of a channel.
inline TPValue* Float(int64_t channel, int64_t ns, float number, uint64_t state = Client::TPValueState::ScalarPayload) {
  return TPValue::NewFloat(channel, At(ns), state, Client::TPValueKind::Sample, number);
}

// An 8-bit text of a channel.
inline TPValue* Text(int64_t channel, int64_t ns, const std::string& text) {
  return TPValue::NewText(channel, At(ns), 0, Client::TPValueKind::Sample, text);
}

// Moves the database clock: values that arrive as fast as the clock goes keep their slice
// growing when their frames are first stored.
inline void AdvanceClock(HDB::TPHistoricalDataBase& database, int64_t ns) { database.LastTimerTime.fetch_add(ns); }

// A tuning value set for the scope.
template <class T>
class ScopedTuning {
 public:
  ScopedTuning(std::atomic<T>& tuning, T value) : tuning_(tuning), saved_(tuning.load()) { tuning_ = value; }
  ~ScopedTuning() { tuning_ = saved_; }
  ScopedTuning(const ScopedTuning&) = delete;
  ScopedTuning& operator=(const ScopedTuning&) = delete;

 private:
  std::atomic<T>& tuning_;
  const T saved_;
};

// A single-file part over the file at `path`, written through `database`: one stream holds
// the header frame, the frame directory and the value frames. The part records what its
// containers feed to its means and passes searches on to its value index.
class TestPart : public HDB::TPPartServices {
 public:
  enum class Mode { Create, Open, OpenReadOnly };

  // Create: the file gets its signature; the header frame's first save and the index of a new
  // part are queued or made. Open: the header frame's load is queued; OpenIndex follows once it
  // has run.
  TestPart(HDB::TPHistoricalDataBase* database, const std::string& path, Mode mode,
           int version = HDB::TPHistoricalDataBase::kDefaultFileVersion)
      : database_(database),
        path(path),
        stream_(std::make_unique<Common::TPFileStream>(path,
                                                       Common::TPFileStreamOptions{.readOnly = mode == Mode::OpenReadOnly})) {
    if (mode == Mode::Create) {
      HDB::WriteFileSignature(*stream_, version, false);
      header_ = TestSupport::FlushedHeader(database, stream_.get());
      header_->SaveToFile(0);
      index_ = std::make_unique<TPValueFrameManager>(database, this);
      index_->LoadFromFile(0);
    } else {
      header_ = std::make_unique<HDB::TPHeaderFrame>(database, stream_.get(), HDB::TPHeaderFrame::kPosition);
      header_->LoadFromFile(0);
      index_ = std::make_unique<TPValueFrameManager>(database, this);
    }
    version_ = HDB::ReadFileSignature(*stream_);
  }
  ~TestPart() {
    index_.reset();
    header_.reset();
    for (TPValue* value : means) TPValue::Release(value);
  }

  // Opening, once the header frame is loaded: the ticket of the directory chain's load.
  int OpenIndex() { return index_->LoadFromFile(0); }
  int SaveIndex() { return index_->SaveToFile(0); }
  int SaveHeader() { return header_->SaveToFile(0); }

  // What a part's value storing does with a value: into its channel's write container. True
  // when a container took it; otherwise it is released.
  bool Add(TPValue* value) {
    TPChannelValueContainer* container = index_->GetWriteContainer(value->channelId, value);
    if (container && container->AddValue(value)) return true;
    TPValue::Release(value);
    return false;
  }

  TPValueFrameManager& Index() { return *index_; }
  HDB::TPHeaderFrame& Header() { return *header_; }
  Common::TPFileStream& Stream() { return *stream_; }

  Common::TPFileStream* GetIndexStream() override { return stream_.get(); }
  Common::TPFileStream* GetValueStream() override { return stream_.get(); }
  Common::TPFileStream* GetMeanStream() override { return stream_.get(); }
  HDB::TPHeaderFrame* GetHeader() override { return header_.get(); }
  int32_t GetFormatVersion() override { return version_; }
  bool RaiseFileVersion(int32_t version) override {
    if (!HDB::WriteFileSignature(*stream_, version, true)) return false;
    version_ = version;
    return true;
  }
  int64_t GetBegin() override { return TPUTCTime::LowLimitTime().count; }
  int64_t GetEnd() override { return TPUTCTime::MaxTime().count; }
  TPValueFrameManager* GetValueIndex() override { return index_.get(); }
  void AddValueContainerCount(int32_t delta) override { containerCount += delta; }
  void AddToMeanValues(TPValue* value) override { means.push_back(TPValue::Share(value)); }
  void NoteStoredValues(int64_t samples, int64_t first, int64_t last) override {
    counted.push_back({samples, first, last});
  }
  int SearchContainerPreValues(int wait, int64_t groupId, int64_t channelId, int64_t time) override {
    ++searchesPassedOn;
    TPChannelValueContainer* container = index_->GetSearchContainer(channelId, time);
    return container ? container->SearchPreValues(wait, groupId) : wait;
  }

  HDB::TPHistoricalDataBase* const database_;
  const std::string path;
  int containerCount = 0;
  int searchesPassedOn = 0;
  std::vector<TPValue*> means;  // one reference each, in the order they were fed
  // What containers counted: samples, first and last time, in the order they told it.
  struct SPCounted {
    int64_t samples;
    int64_t first;
    int64_t last;
  };
  std::vector<SPCounted> counted;

 private:
  std::unique_ptr<Common::TPFileStream> stream_;
  std::unique_ptr<HDB::TPHeaderFrame> header_;
  std::unique_ptr<TPValueFrameManager> index_;
  int32_t version_ = 0;
};

// A write group with `channels` channels (IDs 1, 2, ...) in the database's map.
inline void AddWriteGroup(EngineTest::TestDataBase& database, int channels) {
  auto* group = new Client::TPChannelGroup(0x5717, false, 1, database.GetDataBaseId(), 21);
  group->Lock();
  for (int64_t channel = 1; channel <= channels; ++channel) group->AddChannel(channel);
  group->Unlock();
  database.AddWriteGroup(group);
}

// A read group whose read runs over [begin, end] with the settings given; every channel of
// `channels` gets a read position at `begin` with `before` earlier values wanted.
struct ReadSettings {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t typeMask = Client::SPDataRequest::DefaultTypeMask;
  uint8_t intervalCode = 1;
  // Samples, and the last value of every interval, which the mean stores always hand over.
  int64_t kindMask = Client::TPKindOptions::Samples | Client::TPKindOptions::LastValues;
  uint32_t option2 = 0;
  int32_t before = 0;
  bool active = true;
  int32_t fullCount = Common::TPValueBuffer::DefaultValueLimit;
  TPUTCTime beginStamp = At(0);  // the zone of the read's begin (its count is set to `begin`)
};
inline int64_t AddReadGroup(HDB::TPHistoricalDataBase& database, int64_t id, const std::vector<int64_t>& channels,
                            const ReadSettings& settings) {
  Client::SPDataRequest request;
  request.BeginTime = settings.beginStamp;
  request.BeginTime.count = settings.begin;
  request.EndTime = At(settings.end);
  request.TypeMask = settings.typeMask;
  request.IntervalCode = settings.intervalCode;
  request.KindMask = settings.kindMask;
  request.Option1 = static_cast<uint32_t>(settings.before);
  request.Option2 = settings.option2;
  request.Active = settings.active ? 1 : 0;
  id = database.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, id);
  ReadGroupTest::WriteReadRequest(database, id, channels, request, settings.before);
  // Values arrive as the read's interval until a store tells another code.
  database.SetSourcePrecision(&id, settings.intervalCode);
  database.SetReadBufferFullCount(id, settings.fullCount);
  return id;
}

// The read position of a channel in a read group: {next time, remaining count}.
inline std::pair<int64_t, int32_t> ReadPosition(HDB::TPHistoricalDataBase& database, int64_t groupId,
                                                int64_t channel) {
  HDB::TPLockHold hold(database.GetDataBaseLock());
  HDB::TPHDBReadChannelGroup* group = database.GetReadGroupRef(groupId);
  std::pair<int64_t, int32_t> position{0, 0};
  if (group) {
    const auto found = group->ReadChannelInfo.find(channel);
    if (found != group->ReadChannelInfo.end()) position = {found->second.NextTime, found->second.RemainingCount};
  }
  Client::TPChannelGroup::Release(group);
  return position;
}

// Drains a read group's buffer: the values, which the caller releases.
inline std::vector<TPValue*> Drain(HDB::TPHistoricalDataBase& database, int64_t groupId) {
  Common::TPValueList drained;
  database.ReadValueBuffer(groupId, drained);
  return {drained.begin(), drained.end()};
}

// The process counters a part's objects charge, to compare before and after.
struct Counters {
  int64_t value = HDB::HDBValueMemory.load();
  int64_t object = HDB::HDBObjectMemory.load();
  int64_t containers = HDB::HDBValueContainerCount.load();
  int64_t mean = HDB::HDBMeanMemory.load();
  int64_t meanContainers = HDB::HDBMeanContainerCount.load();

  bool operator==(const Counters& other) const {
    return value == other.value && object == other.object && containers == other.containers &&
           mean == other.mean && meanContainers == other.meanContainers;
  }
};
inline std::ostream& operator<<(std::ostream& out, const Counters& counters) {
  return out << "value " << counters.value << ", object " << counters.object << ", containers "
             << counters.containers << ", mean " << counters.mean << ", mean containers " << counters.meanContainers;
}

// The steps named `step` that the ticket machinery logged as failing with `result`.
inline size_t CountFailedSteps(const TestSupport::RecordingLog& log, const std::string& step, int result) {
  const std::string head = "Command Error at " + step + ' ';
  const std::string tail = ", Result: " + std::to_string(result);
  size_t count = 0;
  for (const std::string& text : log.Texts()) {
    count += text.rfind(head, 0) == 0 && text.size() >= tail.size() &&
             text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  return count;
}

// --- A database that runs its own threads.

// While the reads behind `watch` run: one thread runs at most `checks` cache checks, another
// drains read group `groupId` until `wanted` values arrived, handing each to `take` (which
// releases it). Waits for `watch` and expects it to end with 0.
inline void ReadUnderCacheChecks(HDB::TPHistoricalDataBase& db, int64_t groupId, size_t wanted, int checks,
                                 EngineTest::TicketWatch& watch, const std::function<void(TPValue*)>& take) {
  std::atomic<bool> readDone{false};
  std::thread checker([&] {
    for (int i = 0; i < checks && !readDone.load(); ++i) {
      HDB::TPHistoricalDataBase::CheckCache(0, false);
      std::this_thread::yield();
    }
  });
  size_t total = 0;
  std::thread reader([&] {
    EXPECT_TRUE(ThreadTest::WaitUntil([&] {
      for (TPValue* value : Drain(db, groupId)) {
        take(value);
        ++total;
      }
      return total >= wanted;
    }));
  });
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return watch.done.load(); }));
  EXPECT_EQ(watch.result.load(), 0);
  reader.join();
  readDone = true;
  checker.join();
}

// --- The directory as the checker prints it and as the index knows it.

// One directory entry: channel, frame number, frame position, slice begin; for frame 0 also
// the slice end and the open flag (later frames' entries keep the end of their first write).
using DirEntry = std::tuple<int64_t, int, int64_t, int64_t, int64_t, int>;

// The checker's direntry lines of a file.
inline std::set<DirEntry> CheckedDirEntries(const std::vector<std::string>& lines) {
  std::set<DirEntry> entries;
  for (const std::string& line : FrameTest::LinesOf(lines, "direntry")) {
    long long frame = 0, index = 0, channel = 0, position = 0, begin = 0, end = 0;
    int number = 0, open = 0;
    const int read = std::sscanf(line.c_str(),
                                 "direntry %lld %lld channel %lld number %d position %lld begin %lld end %lld open %d",
                                 &frame, &index, &channel, &number, &position, &begin, &end, &open);
    EXPECT_EQ(read, 8) << line;
    entries.emplace(channel, number, position, begin, number == 0 ? end : 0, number == 0 ? open : 0);
  }
  return entries;
}

// The entries the index holds for every frame of every slice (database thread).
inline std::set<DirEntry> IndexDirEntries(const TPValueFrameManager& index) {
  std::set<DirEntry> entries;
  for (int n = 0; n < index.GetChannelCount(); ++n) {
    const int64_t channel = index.GetChannelId(n);
    for (const auto& [begin, info] : index.GetSlices(channel)->Slices) {
      if (info.FirstFramePosition != 0) {
        entries.emplace(channel, 0, info.FirstFramePosition, begin, info.End, info.OpenEnd ? 1 : 0);
      }
      if (!info.FramePositions) continue;
      for (const auto& [number, position] : *info.FramePositions) {
        if (number != 0) entries.emplace(channel, number, position, begin, 0, 0);
      }
    }
  }
  return entries;
}

// Closes the part and runs its file through the checker: its directory entries must be those
// the index held. The checker's lines.
inline std::vector<std::string> CloseChecked(std::unique_ptr<TestPart>& part) {
  const std::set<DirEntry> entries = IndexDirEntries(part->Index());
  const std::string path = part->path;
  part.reset();
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
  EXPECT_EQ(CheckedDirEntries(lines), entries) << path;
  return lines;
}

// --- Changing a closed file as a damage or another writer would, with right CRCs.

// Changes the header of the frame at `position`; its header CRC is made right again.
inline void PatchFrameHeader(const std::string& path, int64_t position,
                             const std::function<void(HDB::SPFrameHeader&)>& change) {
  HDB::SPFrameHeader header;
  const std::string bytes = FrameTest::ReadBytes(path, position, sizeof header);
  std::memcpy(&header, bytes.data(), sizeof header);
  change(header);
  header.HeaderCrc = 0;
  header.HeaderCrc = Crc32Update(&header, static_cast<int32_t>(sizeof header), kCrc32Start);
  FrameTest::WriteBytes(path, position, std::string(reinterpret_cast<const char*>(&header), sizeof header));
}

// Changes entry `index` of the directory frame at `position`; payload and header CRC are made
// right again.
inline void PatchDirEntry(const std::string& path, int64_t position, int index,
                          const std::function<void(HDB::SPFrameDirEntry&)>& change) {
  HDB::SPFrameHeader header;
  const std::string head = FrameTest::ReadBytes(path, position, sizeof header);
  std::memcpy(&header, head.data(), sizeof header);
  std::string payload = FrameTest::ReadBytes(path, position + HDB::kFrameHeaderSize,
                                             static_cast<size_t>(header.UsedSize - HDB::kFrameHeaderSize));
  HDB::SPFrameDirEntry entry;
  std::memcpy(&entry, payload.data() + index * sizeof entry, sizeof entry);
  change(entry);
  std::memcpy(payload.data() + index * sizeof entry, &entry, sizeof entry);
  FrameTest::WriteBytes(path, position + HDB::kFrameHeaderSize, payload);
  const uint32_t crc = Crc32Update(payload.data(), static_cast<int32_t>(payload.size()), kCrc32Start);
  PatchFrameHeader(path, position, [crc](HDB::SPFrameHeader& changed) { changed.PayloadCrc = crc; });
}

// --- Parts through a database whose threads the test plays.

// A new part, written through: its header names directory frame 0 (the first save of its open).
inline std::unique_ptr<TestPart> CreatePart(FrameTest::PumpedDataBase& db, const std::string& path,
                                            int version = HDB::TPHistoricalDataBase::kDefaultFileVersion) {
  auto part = std::make_unique<TestPart>(&db, path, TestPart::Mode::Create, version);
  db.RunAll();
  part->SaveIndex();
  db.RunAll();
  part->SaveHeader();
  db.RunAll();
  return part;
}

// The part of an existing file, its directory chain read.
inline std::unique_ptr<TestPart> OpenPart(FrameTest::PumpedDataBase& db, const std::string& path,
                                          TestPart::Mode mode = TestPart::Mode::Open) {
  auto part = std::make_unique<TestPart>(&db, path, mode);
  db.RunAll();
  part->OpenIndex();
  db.RunAll();
  return part;
}

// A flush: the index (its containers, entries and directory frames), then the header; the
// answer the index save's ticket handed on.
inline int FlushPart(FrameTest::PumpedDataBase& db, TestPart& part) {
  EngineTest::TicketWatch watch;
  static constexpr int64_t kNoArgument = 0;
  const int saved = part.SaveIndex();
  db.CreateCommand(saved > 0 ? saved : 0, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
  db.RunAll();
  part.SaveHeader();
  db.RunAll();
  return saved < 0 ? saved : watch.result.load();
}

}  // namespace ValueContainerTest
