// Read groups deleted while their reads run, and write groups deleted while values flow, amid
// writers and readers. Four producers each hand the values of a write group of six channels
// (double, float, 64-bit integer, bool, 8-bit and UTF-8 text) over, alone and in value buffers,
// and flush every 2,000 to 8,000 values, waiting for the flush's report; three readers read
// random ranges through groups of their own, half of them with one value wanted before the
// begin, half of them also of channels of the churned write groups; one more thread again and
// again makes a group, starts a read of the whole range, waits 0-3 ms and deletes the group.
// Another thread again and again makes a write group of two channels of its own (double and
// UTF-8 text), starts its storage with a window that ends at its last value or never, hands up
// to 60 values a channel over, alone and in value buffers, then flushes and waits for the
// report, or flushes halfway, or not at all, and deletes the group. The run goes in rounds on
// the database closed and reopened read-write in between, so that reads also load what the
// earlier rounds stored.
//
// Everything is checked against a model of what was acknowledged: a value counts once a flush
// asked after its hand-over reported 0. Every flush reports, and reports 0. Every read of a group
// nobody deleted ends with result 0 and holds, per channel, in time order and once each, every
// value acknowledged before its start that lies in its range, exactly as handed over; no value
// outside the model; with one value wanted before the begin, the latest acknowledged one there
// or a later one. A channel of a churned write group may also hold, once its group is being
// deleted, one closing value: a copy of its last value 1 ms later, marked Intermittent and 0x10,
// when the window never ends (a window that ends at the last value leaves no room for one).
// After closing and reopening, every value handed over reads back, the values handed to a
// deleted write group too, flushed or not. Reads of the deleted read groups may end any way; a
// crash ends the program, a hang fails the test.
//
// Last, the database is opened read-only again a few times and closed under reads: three more
// readers read the whole range of every producer's channels, and soon after their first values
// (0-100 ms) the database is closed, while the readers of random ranges and the deleting thread
// go on. One whole-range reader drains no more after its first values until the database has
// closed: its read fills the buffer and waits for room, so every close meets it in its middle.
// A read the close ended says so (the close's code) and holds, per channel, a beginning of the
// values; a read that ended 0, whole range or random, holds all it had to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CampaignSize.h"
#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::kClosingState;
using ReadRangeTest::kClosingStepNs;
using ReadRangeTest::SPReadOutcome;
using ReadRangeTest::SPRequest;
using StoringTest::ReadValue;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizedShare = 2;  // the short run's values, deletes and write groups are divided by it there
#else
constexpr int kSanitizedShare = 1;
#endif
constexpr int kProducers = 4;
constexpr int kKinds = 6;  // channels of a producer: double, float, int64, bool, text, UTF-8 text
constexpr int kReaders = 3;
constexpr int kHeldReader = 0;  // the whole-range reader held under each close
constexpr int kRounds = 6;
constexpr int64_t kStepNs = 50'000'000;          // between the values of a channel
constexpr int64_t kProducerShiftNs = 5'000'000;  // producer p's values lie p shifts behind the grid
constexpr int64_t kHalfStepNs = kStepNs / 2;     // read ranges begin and end between values
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int kFlushLeast = 2'000;  // values a producer hands over between two flushes
constexpr int kFlushMost = 8'000;
constexpr int kLongestBuffer = 40;  // indexes (of six values each) in one value buffer
constexpr int kReaderChannelsMost = 12;
constexpr int kChurnKinds = 2;           // channels of a churned write group: double, UTF-8 text
constexpr int kChurnIndexesMost = 60;    // values a channel handed to one churned write group
constexpr int kChurnBufferMost = 12;     // indexes (of two values each) in one of its value buffers
constexpr int kChurnedReadMost = 3;      // churned write groups a read takes channels of
constexpr int64_t kChurnShiftNs = 7'000'000;  // its values lie this far behind producer 0's grid
constexpr int kFullWaitsMost = 60'000;          // waits of 1 ms for room in the add queue
constexpr std::chrono::seconds kRunLimit{300};  // all threads of a round have ended by then
constexpr uint32_t kSmallCache = 256 * 1024;
constexpr int32_t kFullCounts[] = {300, 5'000, 26'214};
constexpr uint64_t kStates[] = {0, TPValueState::Overrange, 0, TPValueState::Underrange, 0};
// Three minutes before a midnight: a database of parts goes on in the next day's part.
const int64_t kBase = TPUTCTime::FromParts(2020, 7, 29, 23, 57, 0, 0, 0, 0, true).count;

int64_t ChannelOf(int producer, int kind) { return 0x3600000000000000 + producer * 16 + kind + 1; }
int ProducerOf(int64_t channel) { return static_cast<int>((channel - ChannelOf(0, 0)) / 16); }
int KindOf(int64_t channel) { return static_cast<int>(channel - ChannelOf(ProducerOf(channel), 0)); }

std::vector<int64_t> ChannelsOf(int producer) {
  std::vector<int64_t> channels;
  for (int kind = 0; kind < kKinds; ++kind) channels.push_back(ChannelOf(producer, kind));
  return channels;
}

std::vector<int64_t> AllChannels() {
  std::vector<int64_t> channels;
  for (int p = 0; p < kProducers; ++p) {
    const std::vector<int64_t> own = ChannelsOf(p);
    channels.insert(channels.end(), own.begin(), own.end());
  }
  return channels;
}

int64_t TimeOf(int producer, int index) { return kBase + index * kStepNs + producer * kProducerShiftNs; }

// Value `index` of a producer's channel of `kind`: payload and state follow from the three.
TPValue* MakeValue(int producer, int kind, int index) {
  const int64_t channel = ChannelOf(producer, kind);
  const TPUTCTime at = ValueFrameTest::At(TimeOf(producer, index));
  const uint64_t state = kStates[(index + kind) % std::size(kStates)];
  const TPValueKind sample = TPValueKind::Sample;
  const std::string number = std::to_string(index);
  switch (kind) {
    case 0:
      return TPValue::NewDouble(channel, at, state, sample, index * 0.5 + producer * 1e6);
    case 1:
      return TPValue::NewFloat(channel, at, state, sample, static_cast<float>(index) * 0.25f - 1000.0f);
    case 2:
      return TPValue::NewInt64(channel, at, state, sample, int64_t{index} * 1'000'003 - producer);
    case 3:
      return TPValue::NewBool(channel, at, state, sample, (index / 3 + producer) % 2 == 0);
    case 4:
      return TPValue::NewText(channel, at, state, sample, "text " + number);
    default:
      return TPValue::NewWideText(channel, at, state, sample,
                                  u"Wert \u00e4\u00df " + std::u16string(number.begin(), number.end()));
  }
}

// A made value as it reads back; the value is released.
ReadValue ReadBackOf(TPValue* value) {
  ReadValue read = StoringTest::Describe(*value);
  read.state &= ~ReadRangeTest::kHoldingBits;
  TPValue::Release(value);
  return read;
}

// The value as it reads back.
ReadValue Expected(int producer, int kind, int index) { return ReadBackOf(MakeValue(producer, kind, index)); }

// The index of the value at `time` on the grid of steps from `zero`, -1 when none lies there.
int IndexOnGrid(int64_t zero, int64_t time) {
  const int64_t offset = time - zero;
  if (offset < 0 || offset % kStepNs != 0) return -1;
  return static_cast<int>(offset / kStepNs);
}

// The index of a producer's value at `time`, -1 when no value of it lies there.
int IndexAt(int producer, int64_t time) { return IndexOnGrid(TimeOf(producer, 0), time); }

// The churned write groups, numbered over the run: channel ids of their own, values on producer
// 0's grid shifted by kChurnShiftNs, at the indexes of the round where the group was made.
int64_t ChurnChannelOf(int slot, int kind) { return 0x3700000000000000 + slot * 16 + kind + 1; }

std::vector<int64_t> ChurnChannelsOf(int slot) {
  std::vector<int64_t> channels;
  for (int kind = 0; kind < kChurnKinds; ++kind) channels.push_back(ChurnChannelOf(slot, kind));
  return channels;
}

int64_t ChurnTimeOf(int index) { return TimeOf(0, index) + kChurnShiftNs; }

int ChurnIndexAt(int64_t time) { return IndexOnGrid(ChurnTimeOf(0), time); }

TPValue* MakeChurnValue(int slot, int kind, int index) {
  const int64_t channel = ChurnChannelOf(slot, kind);
  const TPUTCTime at = ValueFrameTest::At(ChurnTimeOf(index));
  const uint64_t state = kStates[(index + kind + slot) % std::size(kStates)];
  if (kind == 0) return TPValue::NewDouble(channel, at, state, TPValueKind::Sample, index * 0.75 - slot * 1e3);
  const std::string text = std::to_string(slot) + "/" + std::to_string(index);
  return TPValue::NewWideText(channel, at, state, TPValueKind::Sample,
                              u"Satz \u00fc " + std::u16string(text.begin(), text.end()));
}

ReadValue ExpectedChurn(int slot, int kind, int index) { return ReadBackOf(MakeChurnValue(slot, kind, index)); }

// The closing value a stop of storage may store after `last`.
ReadValue ClosingOf(ReadValue last) {
  last.time += kClosingStepNs;
  last.state |= kClosingState;
  return last;
}

struct SPChurnCase {
  const char* name;
  bool multiPart;
  uint32_t cacheBytes;  // 0: the default budget
  uint32_t seed;
  int indexes;  // values of every channel
  int reads;    // of each reader in each round
  int deletes;  // groups made, read and deleted by the deleting thread in each round
  int writeGroups;  // write groups made, written and deleted by the churning thread in each round
  int closes;       // read-only opens closed under whole-range reads, after the rounds
};

using TPCounts = std::array<int, kProducers>;

// What was handed over and acknowledged, by producer: the six channels of a producer advance
// together, index by index.
class Model {
 public:
  // Indexes whose hand-over began, those handed over whole, and those acknowledged.
  std::array<std::atomic<int>, kProducers> begun{};
  std::array<std::atomic<int>, kProducers> handed{};
  std::array<std::atomic<int>, kProducers> acked{};

  static TPCounts Take(const std::array<std::atomic<int>, kProducers>& counts) {
    TPCounts taken{};
    for (int p = 0; p < kProducers; ++p) taken[p] = counts[p].load();
    return taken;
  }
  int LeastHanded() const {
    const TPCounts now = Take(handed);
    return *std::min_element(now.begin(), now.end());
  }
  // What was handed over before a flush that reported 0.
  void Acknowledge(const TPCounts& handedBefore) {
    for (int p = 0; p < kProducers; ++p) {
      int now = acked[p].load();
      while (now < handedBefore[p] && !acked[p].compare_exchange_weak(now, handedBefore[p])) {
      }
    }
  }
};

// A churned write group in the model: its first index, how many indexes it was to get and
// whether its window ends at the last of them, set before the group is published; then the
// indexes (counted from the first) whose hand-over began, handed over whole and acknowledged,
// and whether its deletion began and ended.
struct SPChurnSlot {
  int first = 0;
  int count = 0;
  bool windowEnds = false;
  std::atomic<int> begun{0};
  std::atomic<int> handed{0};
  std::atomic<int> acked{0};
  std::atomic<bool> deleting{false};
  std::atomic<bool> deleted{false};

  // The closing value its channel of `kind` may hold once its deletion began.
  std::optional<ReadValue> Closing(int slot, int kind, int handedNow) const {
    if (windowEnds || handedNow == 0) return std::nullopt;
    return ClosingOf(ExpectedChurn(slot, kind, first + handedNow - 1));
  }
};

// The threads of one round: each counts itself ended, and JoinAll waits (at most kRunLimit, then
// the program ends) until all have, then joins them.
class SPRoundThreads {
 public:
  template <class Body>
  void Start(Body body) {
    threads_.emplace_back([this, body] {
      body();
      ++ended_;
    });
  }
  void JoinAll(const char* what) {
    EngineTest::ExitIfHung([&] { return ended_.load() == static_cast<int>(threads_.size()); }, what, kRunLimit);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> ended_{0};
};

// What the threads found against the model: a count per check and its first cases.
class Findings {
 public:
  void Note(const std::string& check, const std::string& detail) {
    std::lock_guard hold(lock_);
    Entry& entry = entries_[check];
    if (++entry.count <= kKeptCases) entry.cases.push_back(detail);
  }
  std::string Report() const {
    std::lock_guard hold(lock_);
    std::string report;
    for (const auto& [check, entry] : entries_) {
      report += check + ": " + std::to_string(entry.count) + "\n";
      for (const std::string& detail : entry.cases) report += "    " + detail + "\n";
    }
    return report;
  }

 private:
  static constexpr int kKeptCases = 4;
  struct Entry {
    int count = 0;
    std::vector<std::string> cases;
  };
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

// One read of a reader: channels, the range between index begin - 1 and begin (of producer 0)
// and `length` steps on, and the values wanted before the begin.
struct SPReadPlan {
  std::vector<int64_t> channels;
  int begin = 0;
  int length = 0;
  int32_t preValues = 0;

  int64_t BeginTime() const { return TimeOf(0, begin) - kHalfStepNs; }
  int64_t EndTime() const { return BeginTime() + length * kStepNs; }
};

// The model around a read: acknowledged and handed over before its start, begun by its end.
struct SPSeen {
  TPCounts acked{};
  TPCounts handed{};
  TPCounts begun{};
};

// The same of a churned write group read, as indexes from its first; whether its deletion had
// ended before the read's start and begun by its end.
struct SPChurnSeen {
  int slot = 0;
  int acked = 0;
  int handed = 0;
  bool deleted = false;
  int begun = 0;
  bool deleting = false;
};

// What one channel's values are checked against: absolute indexes from `origin`, how to find a
// value's index and the value there, and the closing value it may hold.
struct SPChannelModel {
  int origin = 0;
  int begun = 0;
  int handed = 0;
  int acked = 0;
  int (*indexAt)(int64_t time, int owner) = nullptr;
  ReadValue (*expected)(int owner, int kind, int index) = nullptr;
  int owner = 0;  // producer or churned write group
  int kind = 0;
  std::optional<ReadValue> closing;
  int closingIndex = 0;  // of the value it copies, or past `handed` when queued after the read's start
};

// Counts of what the checks of kept reads covered.
struct SPCoverage {
  std::atomic<int64_t> ackedValues{0};       // acknowledged values a read had to hold
  std::atomic<int> valuesBefore{0};          // reads whose value before the begin was checked
  std::atomic<int64_t> churnAckedValues{0};  // of them, values of churned write groups
  std::atomic<int> unflushedDeletes{0};      // write groups deleted with values never flushed
  std::atomic<int> closingValues{0};         // closing values read back after reopening
  std::atomic<int> closedReads{0};           // whole-range reads the close ended
  std::atomic<int> completeReads{0};         // whole-range reads that ended 0 under a close
};

// The indexes a round hands over: [first, stop).
struct SPSpan {
  int first = 0;
  int stop = 0;

  int Length() const { return stop - first; }
  // The index that is due after `part` of `parts` of the round.
  int Due(int part, int parts) const { return first + static_cast<int>(int64_t{part} * Length() / parts); }
};

// One run: the test thread runs the rounds, each with its producers, readers and deleter; the
// model is atomic, the findings under their lock.
class Churn {
 public:
  explicit Churn(const SPChurnCase& churn) : churn_(churn), slots_(static_cast<size_t>(kRounds * churn.writeGroups)) {}

  void Run() {
    HDB::HDBWriteStartup();
    EngineTest::SavedCacheValues savedCache;
    if (churn_.cacheBytes != 0) HDB::HDBCacheSize = churn_.cacheBytes;
    TestSupport::TempDir dir;
    const std::string path = dir.Path(churn_.multiPart ? "churn.hdd" : "churn.hds");
    for (int round = 0; round < kRounds && !testing::Test::HasFatalFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      RunRound(path, round, {churn_.indexes * round / kRounds, churn_.indexes * (round + 1) / kRounds});
    }
    if (testing::Test::HasFatalFailure()) return;
    CheckReopened(path);
    for (int close = 0; close < churn_.closes && !testing::Test::HasFatalFailure(); ++close) {
      SCOPED_TRACE("close " + std::to_string(close));
      CloseUnderWholeReads(path, close);
    }
    EXPECT_EQ(findings_.Report(), "");
    // Every close ended the held whole-range read in its middle.
    EXPECT_GE(coverage_.closedReads.load(), churn_.closes);
    // The run checked reads that had to hold acknowledged values, and values before the begin.
    EXPECT_GT(coverage_.ackedValues.load(), 0);
    EXPECT_GT(coverage_.valuesBefore.load(), 0);
    // Reads held acknowledged values of churned write groups; groups were deleted unflushed and
    // left closing values.
    EXPECT_GT(coverage_.churnAckedValues.load(), 0);
    EXPECT_GT(coverage_.unflushedDeletes.load(), 0);
    EXPECT_GT(coverage_.closingValues.load(), 0);
  }

 private:
  // One round on the database opened read-write (made by the first round): every producer's
  // storage window ends at the round's last value, so that the close stores no closing value.
  void RunRound(const std::string& path, int round, SPSpan span) {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(StoringTest::OpenAndWait(db, path, churn_.multiPart));
    std::array<int64_t, kProducers> groups{};
    for (int p = 0; p < kProducers; ++p) {
      groups[p] = StoringTest::MakeGroup(db, ChannelsOf(p));
      ASSERT_TRUE(db.StartStorage(groups[p], ValueFrameTest::At(kBase - kSecondNs),
                                  ValueFrameTest::At(TimeOf(p, span.stop - 1)), false));
    }
    producersLeft_ = kProducers;
    SPRoundThreads threads;
    const std::string where = "round " + std::to_string(round) + ", ";
    for (int p = 0; p < kProducers; ++p) {
      threads.Start([&, p] { Produce(db, Random(round, p), where + "producer " + std::to_string(p), p, groups[p], span); });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.Start([&, r] { ReadRanges(db, Random(round, kProducers + r), where + "reader " + std::to_string(r), span); });
    }
    threads.Start([&] { DeleteWhileReading(db, Random(round, kProducers + kReaders), where, span); });
    threads.Start([&] { ChurnWriteGroups(db, Random(round, kProducers + kReaders + 1), where, round, span); });
    // The readers, the deleter and the churner go on until their counts are done, also once the producers
    // have ended.
    threads.JoinAll("the threads of the churn did not end");
    db.Close();
    EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "the close after a round");
  }

  std::mt19937 Random(int round, int thread) const {
    return std::mt19937(churn_.seed * 131 + static_cast<uint32_t>(round * 16 + thread));
  }

  // Waits while the add queue is full; false (noted) when it stays full.
  bool WaitForRoom(StoringTest::StoringDataBase& db, const std::string& who) {
    for (int waits = 0; db.GetFull(); ++waits) {
      if (waits == kFullWaitsMost) {
        findings_.Note("the add queue stayed full", who);
        return false;
      }
      db.WaitWhileFull(1);
    }
    return true;
  }

  void Produce(StoringTest::StoringDataBase& db, std::mt19937 random, const std::string& who, int producer,
               int64_t groupId, SPSpan span) {
    const auto nextFlush = [&] { return kFlushLeast + static_cast<int>(random() % (kFlushMost - kFlushLeast + 1)); };
    int sinceFlush = 0;
    int flushAt = nextFlush();
    for (int index = span.first; index < span.stop;) {
      const bool alone = random() % 2 == 0;
      const int count = alone ? 1 : 1 + static_cast<int>(random() % std::min(kLongestBuffer, span.stop - index));
      model_.begun[producer] = index + count;
      const auto make = [producer](int kind, int i) { return MakeValue(producer, kind, i); };
      if (!WaitForRoom(db, who) || !HandOver(db, who, groupId, index, count, alone, kKinds, make)) break;
      model_.handed[producer] = index + count;
      index += count;
      sinceFlush += count * kKinds;
      if (sinceFlush < flushAt) continue;
      FlushAndAcknowledge(db, who);
      sinceFlush = 0;
      flushAt = nextFlush();
    }
    FlushAndAcknowledge(db, who);
    producersLeft_.fetch_sub(1);
  }

  // Hands indexes [index, index + count) of `kinds` channels over, value by value or in one
  // buffer; false (noted) when the database refused.
  template <class Make>
  bool HandOver(StoringTest::StoringDataBase& db, const std::string& who, int64_t groupId, int index, int count,
                bool alone, int kinds, const Make& make) {
    const std::string where = who + ", index " + std::to_string(index);
    if (alone) {
      for (int kind = 0; kind < kinds; ++kind) {
        if (db.AddValue(make(kind, index), groupId)) continue;
        findings_.Note("a value was refused", where);
        return false;
      }
      return true;
    }
    Common::TPValueBuffer buffer;
    for (int i = index; i < index + count; ++i) {
      for (int kind = 0; kind < kinds; ++kind) buffer.Add(make(kind, i));
    }
    if (db.AddValueBuffer(&buffer, groupId)) return true;
    findings_.Note("a value buffer was refused", where);
    return false;
  }

  // Flushes and waits for the report; a report of 0 acknowledges what was handed over before,
  // to the churned write groups too.
  void FlushAndAcknowledge(StoringTest::StoringDataBase& db, const std::string& who) {
    const TPCounts handedBefore = Model::Take(model_.handed);
    std::vector<int> churnedBefore(static_cast<size_t>(slotsMade_.load()));
    for (size_t slot = 0; slot < churnedBefore.size(); ++slot) churnedBefore[slot] = slots_[slot].handed.load();
    int64_t id = 0;
    const int answer = db.Flush(&id);
    const std::string where = who + ", flush " + std::to_string(id);
    if (id == 0) {
      findings_.Note("a flush was refused", where + ", answer " + std::to_string(answer));
      return;
    }
    // Reports below 0 tell that the flush still runs.
    if (!db.WaitReport(id)) {
      findings_.Note("a flush never reported", where);
      return;
    }
    const int64_t report = db.Report(id);
    if (report != 0) {
      findings_.Note("a flush reported " + std::to_string(report), where);
      return;
    }
    model_.Acknowledge(handedBefore);
    for (size_t slot = 0; slot < churnedBefore.size(); ++slot) {
      std::atomic<int>& acked = slots_[slot].acked;
      int now = acked.load();
      while (now < churnedBefore[slot] && !acked.compare_exchange_weak(now, churnedBefore[slot])) {
      }
    }
  }

  // Waits until every producer has handed `due` indexes over, or all have ended.
  void PaceTo(int due) {
    EngineTest::ExitIfHung([&] { return model_.LeastHanded() >= due || producersLeft_.load() == 0; },
                           "the producers stopped", kRunLimit);
  }

  static std::vector<int64_t> SomeChannels(std::mt19937& random, int most) {
    std::vector<int64_t> channels = AllChannels();
    std::shuffle(channels.begin(), channels.end(), random);
    channels.resize(1 + random() % most);
    return channels;
  }

  // Up to kChurnedReadMost of the latest churned write groups, for half of the reads.
  std::vector<int> SomeChurnedSlots(std::mt19937& random) const {
    const int made = slotsMade_.load();
    std::vector<int> slots;
    if (made == 0 || random() % 2 == 0) return slots;
    const int count = 1 + static_cast<int>(random() % kChurnedReadMost);
    for (int slot = std::max(0, made - 2 * kChurnedReadMost); slot < made; ++slot) slots.push_back(slot);
    std::shuffle(slots.begin(), slots.end(), random);
    slots.resize(std::min<size_t>(slots.size(), count));
    return slots;
  }

  // Reads ranges anywhere in what is there, the earlier rounds' values included. Under a close
  // (`closes`), reads refused or ended by it are not checked further.
  void ReadRanges(StoringTest::StoringDataBase& db, std::mt19937 random, const std::string& who, SPSpan span,
                  bool closes = false) {
    for (int k = 0; k < churn_.reads; ++k) {
      PaceTo(span.Due(k + 1, churn_.reads + 1));
      const int there = model_.LeastHanded();
      SPReadPlan plan;
      plan.channels = SomeChannels(random, kReaderChannelsMost);
      plan.begin = static_cast<int>(random() % (there + 41)) - 20;
      plan.length = 1 + static_cast<int>(random() % (there / 2 + 50));
      plan.preValues = static_cast<int32_t>(random() % 2);
      SPRequest request;
      request.begin = plan.BeginTime();
      request.end = plan.EndTime();
      request.preValues = plan.preValues;
      std::vector<int64_t> channels = plan.channels;
      std::vector<SPChurnSeen> churned;
      for (const int slot : SomeChurnedSlots(random)) {
        const std::vector<int64_t> added = ChurnChannelsOf(slot);
        channels.insert(channels.end(), added.begin(), added.end());
        const SPChurnSlot& own = slots_[slot];
        churned.push_back(
            {.slot = slot, .acked = own.acked.load(), .handed = own.handed.load(), .deleted = own.deleted.load()});
      }
      SPSeen seen;
      seen.acked = Model::Take(model_.acked);
      seen.handed = Model::Take(model_.handed);
      const SPReadOutcome outcome =
          ReadRangeTest::Read(db, channels, request, kFullCounts[random() % std::size(kFullCounts)]);
      seen.begun = Model::Take(model_.begun);
      for (SPChurnSeen& churn : churned) {
        churn.deleting = slots_[churn.slot].deleting.load();
        churn.begun = slots_[churn.slot].begun.load();
      }
      const std::string what = who + ", read " + std::to_string(k) + " [" + std::to_string(plan.begin) + ", +" +
                               std::to_string(plan.length) + "] before " + std::to_string(plan.preValues) +
                               ", result " + std::to_string(outcome.result);
      if (closes && (!outcome.started || outcome.result == HDB::HDB_READ_STOPPED_BY_CLOSE)) continue;
      if (!outcome.started) {
        findings_.Note("a read of a kept group was refused", what);
        continue;
      }
      if (outcome.result != 0) findings_.Note("a read of a kept group ended with " + std::to_string(outcome.result), what);
      for (const int64_t channel : plan.channels) CheckChannel(what, plan, channel, outcome, seen);
      for (const SPChurnSeen& churn : churned) {
        for (int kind = 0; kind < kChurnKinds; ++kind) CheckChurnedChannel(what, plan, kind, outcome, churn);
      }
    }
  }

  // One channel of a kept read against what the model held around it.
  void CheckChannel(const std::string& what, const SPReadPlan& plan, int64_t channel, const SPReadOutcome& outcome,
                    const SPSeen& seen) {
    const int producer = ProducerOf(channel);
    const int kind = KindOf(channel);
    SPChannelModel model;
    model.begun = seen.begun[producer];
    model.handed = seen.handed[producer];
    model.acked = seen.acked[producer];
    model.indexAt = [](int64_t time, int owner) { return IndexAt(owner, time); };
    model.expected = &Expected;
    model.owner = producer;
    model.kind = kind;
    CheckValues(what + ", channel " + std::to_string(producer) + "/" + std::to_string(kind), plan, channel, outcome,
                model, coverage_.ackedValues);
  }

  // A channel of a churned write group in a kept read; its closing value allowed once the
  // group's deletion began.
  void CheckChurnedChannel(const std::string& what, const SPReadPlan& plan, int kind, const SPReadOutcome& outcome,
                           const SPChurnSeen& seen) {
    const SPChurnSlot& slot = slots_[seen.slot];
    SPChannelModel model;
    model.origin = slot.first;
    model.begun = slot.first + seen.begun;
    model.handed = slot.first + seen.handed;
    model.acked = slot.first + seen.acked;
    model.indexAt = [](int64_t time, int) { return ChurnIndexAt(time); };
    model.expected = &ExpectedChurn;
    model.owner = seen.slot;
    model.kind = kind;
    if (seen.deleting) {
      const int handed = slot.handed.load();
      model.closing = slot.Closing(seen.slot, kind, handed);
      // Queued by a deletion that ended after the read's start, it is like a value handed over
      // during the read.
      model.closingIndex = slot.first + handed - 1;
      if (!seen.deleted) model.closingIndex = std::max(model.closingIndex, model.handed);
    }
    CheckValues(what + ", write group " + std::to_string(seen.slot) + " channel " + std::to_string(kind), plan,
                ChurnChannelOf(seen.slot, kind), outcome, model, coverage_.churnAckedValues);
  }

  // One channel's values: in time order, each in the model, none after the end; every
  // acknowledged value in the range; the value before the begin when one was wanted.
  void CheckValues(const std::string& where, const SPReadPlan& plan, int64_t channel, const SPReadOutcome& outcome,
                   const SPChannelModel& model, std::atomic<int64_t>& covered) {
    const auto found = outcome.values.find(channel);
    const std::vector<ReadValue> none;
    const std::vector<ReadValue>& values = found == outcome.values.end() ? none : found->second;
    std::vector<int> inRange;
    std::vector<int> before;
    int64_t previous = TPUTCTime::MinTime().count;
    for (const ReadValue& value : values) {
      if (value.time <= previous) {
        findings_.Note("a read's values went back in time or came twice", where + " at " + std::to_string(value.time));
        return;
      }
      previous = value.time;
      // A closing value stands for the last value before it.
      const bool closing = model.closing && value == *model.closing;
      const int index = closing ? model.closingIndex : model.indexAt(value.time, model.owner);
      if (!closing && (index < model.origin || index >= model.begun ||
                       !(value == model.expected(model.owner, model.kind, index)))) {
        std::ostringstream text;
        text << where << ": " << value;
        findings_.Note("a read held a value not in the model", text.str());
        continue;
      }
      if (value.time > plan.EndTime()) {
        findings_.Note("a read held a value after its end", where + ", index " + std::to_string(index));
      } else if (value.time < plan.BeginTime()) {
        before.push_back(index);
      } else if (!closing) {
        inRange.push_back(index);
      }
    }
    // Values handed over during the read may follow the one the search found before the begin.
    const auto older = std::lower_bound(before.begin(), before.end(), model.handed);
    if (older - before.begin() > plan.preValues) {
      std::string indexes;
      for (const int index : before) indexes += " " + std::to_string(index);
      findings_.Note("a read held more values before the begin than wanted", where + ":" + indexes);
    }
    // Acknowledged indexes in the range: [first, end).
    const int first = std::max(plan.begin, model.origin);
    const int end = std::min(plan.begin + plan.length, model.acked);
    if (end > first) {
      covered += end - first;
      const auto from = std::lower_bound(inRange.begin(), inRange.end(), first);
      int missing = 0;
      int firstMissing = -1;
      auto next = from;
      for (int index = first; index < end; ++index) {
        if (next != inRange.end() && *next == index) {
          ++next;
          continue;
        }
        if (missing++ == 0) firstMissing = index;
      }
      if (missing > 0) {
        findings_.Note("a read lacked acknowledged values",
                       where + ": " + std::to_string(missing) + " of " + std::to_string(end - first) + " from index " +
                           std::to_string(firstMissing) + ", read " + std::to_string(values.size()));
      }
    }
    // The latest acknowledged value before the begin.
    const int latestBefore = std::min(plan.begin, model.acked) - 1;
    if (plan.preValues == 0 || latestBefore < model.origin) return;
    ++coverage_.valuesBefore;
    if (before.empty()) {
      findings_.Note("a read wanting one value before the begin held none",
                     where + ", acknowledged up to index " + std::to_string(latestBefore));
    } else if (before.back() < latestBefore) {
      findings_.Note("a read's value before the begin was older than an acknowledged one",
                     where + ": index " + std::to_string(before.back()) + " for " + std::to_string(latestBefore));
    }
  }

  // Makes a group, starts a read of the whole range, waits 0-3 ms and deletes the group.
  void DeleteWhileReading(StoringTest::StoringDataBase& db, std::mt19937 random, const std::string& who, SPSpan span) {
    const int64_t end = TimeOf(kProducers, churn_.indexes) + kSecondNs;
    for (int k = 0; k < churn_.deletes; ++k) {
      PaceTo(span.Due(k, churn_.deletes));
      const std::vector<int64_t> channels = SomeChannels(random, kProducers * kKinds);
      const int64_t groupId =
          ReadRangeTest::MakeReadGroup(db, channels, kFullCounts[random() % std::size(kFullCounts)]);
      const std::string where = who + "delete " + std::to_string(k);
      if (groupId == 0) {
        findings_.Note("a read group was not made", where);
        continue;
      }
      const SPRequest request;
      db.StartData(groupId, ValueFrameTest::At(kBase - kSecondNs), ValueFrameTest::At(end), request.code,
                   request.types, request.kinds, static_cast<int32_t>(random() % 2), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3001));
      if (!db.DeleteReadGroup(groupId)) findings_.Note("a read group could not be deleted", where);
    }
  }

  // Again and again makes a write group of channels of its own, starts its storage, hands values
  // over, flushes after all of them, halfway or never, and deletes the group.
  void ChurnWriteGroups(StoringTest::StoringDataBase& db, std::mt19937 random, const std::string& who, int round,
                        SPSpan span) {
    for (int k = 0; k < churn_.writeGroups; ++k) {
      PaceTo(span.Due(k, churn_.writeGroups));
      const int slotIndex = round * churn_.writeGroups + k;
      SPChurnSlot& slot = slots_[slotIndex];
      slot.first = span.Due(k, churn_.writeGroups);
      slot.count = static_cast<int>(random() % (kChurnIndexesMost + 1));
      slot.windowEnds = random() % 2 == 0;
      const int flushAt = std::array{-1, slot.count, slot.count / 2}[random() % 3];
      const std::string where = who + "write group " + std::to_string(slotIndex);
      const int64_t groupId = StoringTest::MakeGroup(db, ChurnChannelsOf(slotIndex));
      const int64_t last = ChurnTimeOf(slot.first + std::max(slot.count, 1) - 1);
      if (!db.StartStorage(groupId, ValueFrameTest::At(ChurnTimeOf(slot.first) - kSecondNs),
                           slot.windowEnds ? ValueFrameTest::At(last) : TPUTCTime::MaxTime(), false)) {
        findings_.Note("a write group's storage did not start", where);
      }
      slotsMade_ = slotIndex + 1;
      const auto make = [slotIndex](int kind, int i) { return MakeChurnValue(slotIndex, kind, i); };
      bool flushed = false;
      for (int done = 0; done < slot.count;) {
        if (flushAt > 0 && flushAt < slot.count && done >= flushAt && !flushed) {
          FlushAndAcknowledge(db, where);
          flushed = true;
        }
        const bool alone = random() % 2 == 0;
        const int count = alone ? 1 : 1 + static_cast<int>(random() % std::min(kChurnBufferMost, slot.count - done));
        slot.begun = done + count;
        if (!WaitForRoom(db, where) ||
            !HandOver(db, where, groupId, slot.first + done, count, alone, kChurnKinds, make)) {
          break;
        }
        done += count;
        slot.handed = done;
      }
      if (flushAt == slot.count && slot.count > 0) FlushAndAcknowledge(db, where);
      if (slot.acked.load() < slot.handed.load()) ++coverage_.unflushedDeletes;
      slot.deleting = true;
      if (!db.DeleteWriteGroup(groupId)) findings_.Note("a write group could not be deleted", where);
      slot.deleted = true;
    }
  }

  // One read-only open closed under whole-range reads of the producers' channels, with the
  // random-range readers and the deleting thread going on.
  void CloseUnderWholeReads(const std::string& path, int close) {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, path, churn_.multiPart));
    const std::string where = "close " + std::to_string(close) + ", ";
    const SPSpan all{0, churn_.indexes};
    std::atomic<int> withValues{0};
    SPRoundThreads threads;
    // Each whole-range reader counts once its first values came (the held one once its read
    // waits for room), or once it ended without any.
    for (int r = 0; r < kReaders; ++r) {
      threads.Start([&, r] {
        const bool held = r == kHeldReader;
        const std::string who = where + "whole reader " + std::to_string(r);
        bool told = false;
        ReadWhole(db, who, held, [&](int64_t groupId) {
          told = true;
          if (!held) {
            ++withValues;
          } else if (!ReadRangeTest::HoldUntilClosed(db, groupId, [&] { ++withValues; })) {
            findings_.Note("a held whole-range read ended before the close", who);
          }
        });
        if (!told) ++withValues;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.Start([&, r] {
        ReadRanges(db, Random(kRounds + close, kProducers + r), where + "reader " + std::to_string(r), all, true);
      });
    }
    threads.Start([&] { DeleteWhileReading(db, Random(kRounds + close, kProducers + kReaders), where, all); });
    std::mt19937 random = Random(kRounds + close, kProducers + kReaders + 1);
    EngineTest::ExitIfHung([&] { return withValues.load() == kReaders; }, "the whole-range reads did not start",
                           kRunLimit);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 101));
    db.Close();
    threads.JoinAll("the threads of a close under reads did not end");
    EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "a close under reads");
  }

  // A read of the whole range of every producer's channels; `firstValues` is called once its
  // first values came. Ended by the close: a beginning of each channel's values; ended 0: all.
  // A `held` read must have been ended by the close.
  void ReadWhole(StoringTest::StoringDataBase& db, const std::string& who, bool held,
                 const std::function<void(int64_t groupId)>& firstValues) {
    SPRequest request;
    request.begin = kBase - kSecondNs;
    request.end = TimeOf(kProducers, churn_.indexes) + kSecondNs;
    const SPReadOutcome outcome =
        ReadRangeTest::Read(db, AllChannels(), request, kFullCounts[1], firstValues);
    const std::string what = who + ", result " + std::to_string(outcome.result);
    if (!outcome.started) {
      findings_.Note("a whole-range read was refused", what);
      return;
    }
    const bool closed = outcome.result == HDB::HDB_READ_STOPPED_BY_CLOSE;
    if (held && !closed) findings_.Note("a held whole-range read was not ended by the close", what);
    if (!closed && outcome.result != 0) {
      findings_.Note("a whole-range read ended with " + std::to_string(outcome.result), what);
      return;
    }
    ++(closed ? coverage_.closedReads : coverage_.completeReads);
    for (const int64_t channel : AllChannels()) {
      const int producer = ProducerOf(channel);
      const auto found = outcome.values.find(channel);
      const std::vector<ReadValue> none;
      const std::vector<ReadValue>& values = found == outcome.values.end() ? none : found->second;
      const int handed = model_.handed[producer].load();
      const int count = static_cast<int>(values.size());
      int first = 0;  // values that are the channel's first ones
      while (first < count && first < handed && values[first] == Expected(producer, KindOf(channel), first)) ++first;
      const std::string detail = what + ", channel " + std::to_string(producer) + "/" + std::to_string(KindOf(channel)) +
                                 ": " + std::to_string(count) + " of " + std::to_string(handed);
      if (first != count) {
        findings_.Note("a whole-range read held other values than the channel's first", detail);
      } else if (!closed && count != handed) {
        findings_.Note("a whole-range read ended 0 without all its values", detail);
      }
    }
  }

  // Reopened read-only: every value handed over, nothing else; after the last value handed to a
  // churned write group, its closing value or none.
  void CheckReopened(const std::string& path) {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, path, churn_.multiPart));
    SPRequest request;
    request.begin = kBase - kSecondNs;
    // The last churned write groups' values lie up to kChurnIndexesMost steps past the producers'.
    request.end = std::max(TimeOf(kProducers, churn_.indexes), ChurnTimeOf(churn_.indexes + kChurnIndexesMost)) +
                  kSecondNs;
    std::vector<int64_t> channels = AllChannels();
    for (int slot = 0; slot < slotsMade_.load(); ++slot) {
      const std::vector<int64_t> own = ChurnChannelsOf(slot);
      channels.insert(channels.end(), own.begin(), own.end());
    }
    SPReadOutcome outcome = ReadRangeTest::Read(db, channels, request);
    EXPECT_EQ(outcome.result, 0) << "the read after reopening";
    for (const int64_t channel : AllChannels()) {
      const int producer = ProducerOf(channel);
      std::vector<ReadValue> expected;
      for (int index = 0; index < model_.handed[producer]; ++index) {
        expected.push_back(Expected(producer, KindOf(channel), index));
      }
      const std::vector<ReadValue>& values = outcome.values[channel];
      if (values == expected) continue;
      const auto differ = std::mismatch(values.begin(), values.end(), expected.begin(), expected.end());
      findings_.Note("after reopening a channel read back otherwise",
                     "channel " + std::to_string(producer) + "/" + std::to_string(KindOf(channel)) + ": " +
                         std::to_string(values.size()) + " values for " + std::to_string(expected.size()) +
                         ", first difference at " + std::to_string(differ.first - values.begin()));
    }
    for (int slot = 0; slot < slotsMade_.load(); ++slot) {
      for (int kind = 0; kind < kChurnKinds; ++kind) CheckChurnedReopened(outcome, slot, kind);
    }
    db.Close();
    EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "the close after reopening");
  }

  void CheckChurnedReopened(SPReadOutcome& outcome, int slot, int kind) {
    const SPChurnSlot& churned = slots_[slot];
    const int handed = churned.handed.load();
    std::vector<ReadValue> expected;
    for (int index = churned.first; index < churned.first + handed; ++index) {
      expected.push_back(ExpectedChurn(slot, kind, index));
    }
    std::vector<ReadValue>& values = outcome.values[ChurnChannelOf(slot, kind)];
    const std::optional<ReadValue> closing = churned.Closing(slot, kind, handed);
    if (closing && values.size() == expected.size() + 1 && values.back() == *closing) {
      ++coverage_.closingValues;
      values.pop_back();
    }
    if (values == expected) return;
    const auto differ = std::mismatch(values.begin(), values.end(), expected.begin(), expected.end());
    std::ostringstream text;
    text << "write group " << slot << " channel " << kind << " (from index " << churned.first << ", window "
         << (churned.windowEnds ? "ends at the last value" : "never ends") << ", acknowledged " << churned.acked.load()
         << "): " << values.size() << " values for " << expected.size() << ", first difference at "
         << differ.first - values.begin();
    if (differ.first != values.end()) text << ", read " << *differ.first;
    if (differ.second != expected.end()) text << ", expected " << *differ.second;
    findings_.Note("after reopening a churned channel read back otherwise", text.str());
  }

  const SPChurnCase churn_;
  Model model_;
  Findings findings_;
  SPCoverage coverage_;
  std::atomic<int> producersLeft_{kProducers};
  std::vector<SPChurnSlot> slots_;
  std::atomic<int> slotsMade_{0};  // slots published to readers and flushes
};

std::string CaseName(const testing::TestParamInfo<SPChurnCase>& info) { return info.param.name; }

std::string Describe(const SPChurnCase& churn) {
  return std::string(churn.name) + ", seed " + std::to_string(churn.seed) + ", " + std::to_string(churn.indexes) +
         " values a channel, cache " + (churn.cacheBytes != 0 ? std::to_string(churn.cacheBytes) : "default");
}

void PrintTo(const SPChurnCase& churn, std::ostream* out) { *out << churn.name; }

// A few seconds in the default build: a database of parts under the small cache budget, a
// single file under the default one.
constexpr SPChurnCase kShortCases[] = {
    {"PartsSmallCache", true, kSmallCache, 11, 10'000, 12, 200, 24, 2},
    {"SingleFileDefaultCache", false, 0, 12, 10'000, 12, 200, 24, 2},
};

class ReadGroupChurnThreads : public testing::TestWithParam<SPChurnCase> {};

TEST_P(ReadGroupChurnThreads, KeptReadsHoldWhatWasAcknowledgedWhileOtherGroupsAreDeleted) {
  SPChurnCase churn = GetParam();
  churn.indexes /= kSanitizedShare;
  churn.deletes /= kSanitizedShare;
  churn.writeGroups /= kSanitizedShare;
  SCOPED_TRACE(Describe(churn));
  Churn(churn).Run();
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadGroupChurnThreads, testing::ValuesIn(kShortCases), CaseName);

// Every layout and budget, more seeds and values at full size.
constexpr SPChurnCase kLongCases[] = {
    {"SingleFileSmallCache", false, kSmallCache, 101, 0, 0, 0, 0, 0},
    {"SingleFileDefaultCache", false, 0, 201, 0, 0, 0, 0, 0},
    {"PartsSmallCache", true, kSmallCache, 301, 0, 0, 0, 0, 0},
    {"PartsDefaultCache", true, 0, 401, 0, 0, 0, 0, 0},
};
constexpr int kLongSeeds = 4;
constexpr int kLongIndexes = 12'000;

class ReadGroupChurnSlow : public testing::TestWithParam<SPChurnCase> {};

TEST_P(ReadGroupChurnSlow, KeptReadsHoldWhatWasAcknowledgedWhileOtherGroupsAreDeleted) {
  const int seeds = TestSupport::CampaignCount(kLongSeeds, 1);
  for (int s = 0; s < seeds; ++s) {
    SPChurnCase churn = GetParam();
    churn.seed += static_cast<uint32_t>(s);
    churn.indexes = TestSupport::CampaignCount(kLongIndexes, kLongIndexes / 10);
    churn.reads = TestSupport::CampaignCount(20, 4);
    churn.deletes = TestSupport::CampaignCount(500, 50);
    churn.writeGroups = TestSupport::CampaignCount(120, 12);
    churn.closes = TestSupport::CampaignCount(12, 3);
    SCOPED_TRACE(Describe(churn));
    Churn(churn).Run();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadGroupChurnSlow, testing::ValuesIn(kLongCases), CaseName);

}  // namespace
