// The WAVE export's results table and the completion callback that fills it.
#include "Morvane/Export/WaveResults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/Values/TPValue.h"

using namespace Morvane;
using Client::TPValue;
using State = TPWaveResults::TPState;

namespace {

// The bytes the database delivers for a result value.
std::string ResultBytes(double number) {
  // Encoding a real value gives the table genuine record bytes to decode. Channel 7 is what the
  // take test reads back.
  TPValue* value = TPValue::NewDouble(7, TPUTCTime::MinTime(), 0, Client::TPValueKind::Minimum, number);
  Common::TPMemoryStream stream;
  EXPECT_TRUE(Client::WriteValueDelta(value, stream, nullptr, true));
  TPValue::Release(value);
  // The copy is made with an explicit length because a record may contain zero bytes, and it must
  // happen before the stream goes out of scope.
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Follows one entry through its whole life: Enter makes it Pending, a delivery with a readable
// record makes it Delivered, and Take removes it.
TEST(WaveResults, DeliveredRecordIsStoredAndTakenOnce) {
  TPWaveResults results;
  results.Enter(11);
  EXPECT_EQ(results.State(11), State::Pending);
  const std::string bytes = ResultBytes(-2.5);
  results.CommandComplete(11, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(results.State(11), State::Delivered);
  // Take hands the value to the caller, who releases it. The entry goes with it, so a second Take
  // gives null.
  TPValue* value = results.Take(11);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetDouble(), -2.5);
  EXPECT_EQ(value->channelId, 7);
  TPValue::Release(value);
  EXPECT_EQ(results.State(11), State::Gone);
  EXPECT_EQ(results.Take(11), nullptr);
}

// After is the state expected of entry 5, whichever ID the delivery names.
struct SPDeliveryCase {
  const char* Why;
  int64_t DeliveredId;
  std::string Bytes;
  int64_t Code;
  State After;
};

class WaveResultsDelivery : public ::testing::TestWithParam<SPDeliveryCase> {};

TEST_P(WaveResultsDelivery, SetsOrErasesTheEntry) {
  const SPDeliveryCase& c = GetParam();
  TPWaveResults results;
  results.Enter(5);
  // An empty string is passed as a null pointer with size 0, the form of a delivery without a
  // result.
  results.CommandComplete(c.DeliveredId, c.Code, c.Bytes.empty() ? nullptr : c.Bytes.data(),
                          static_cast<int32_t>(c.Bytes.size()));
  EXPECT_EQ(results.State(5), c.After) << c.Why;
  EXPECT_EQ(results.Count(), c.After == State::Gone ? 0u : 1u) << c.Why;
}

// The bytes decide, not the code: a readable record with code -7 is Delivered, while unreadable
// bytes with code 0 remove the entry. A foreign ID neither changes entry 5 nor adds one.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveResultsDelivery,
    ::testing::Values(SPDeliveryCase{"a result", 5, ResultBytes(1), 0, State::Delivered},
                      SPDeliveryCase{"a result with a failure code still counts", 5, ResultBytes(1), -7, State::Delivered},
                      SPDeliveryCase{"a foreign ID is dropped", 6, ResultBytes(1), 0, State::Pending},
                      SPDeliveryCase{"no bytes: the calculation failed", 5, "", -3, State::Gone},
                      SPDeliveryCase{"the overdue report", 5, "", -2, State::Gone},
                      SPDeliveryCase{"bytes that hold no record", 5, std::string("\xff\xff\xff", 3), 0, State::Gone},
                      SPDeliveryCase{"a cut record", 5, ResultBytes(1).substr(0, 5), 0, State::Gone}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Value 4 is never taken, so releasing it falls to the table when the second Enter puts the entry
// back to Pending.
TEST(WaveResults, EnteringAgainReleasesAnEarlierValue) {
  TPWaveResults results;
  results.Enter(3);
  const std::string bytes = ResultBytes(4);
  results.CommandComplete(3, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
  results.Enter(3);
  EXPECT_EQ(results.State(3), State::Pending);
}

// The export enters, looks up, takes and erases entries while a database thread delivers
// results, failures, foreign IDs and garbage; every entry ends delivered or gone, never both.
TEST(WaveResultsThreads, ExportAndDatabaseThreadShareTheTable) {
  constexpr int64_t kRounds = 2000;
  TPWaveResults results;
  const std::string good = ResultBytes(1);
  const std::string garbage("\x80\x80", 2);
  std::atomic<int64_t> entered{0};
  std::atomic<bool> done{false};
  std::thread database([&] {
    int64_t id = 0;
    // The thread stops only when done is set and it has answered each entered ID. Since done is
    // stored after the last ID is published, no entry is left Pending.
    while (!done.load() || id < entered.load()) {
      if (id >= entered.load()) {
        std::this_thread::yield();
        continue;
      }
      // The offset of 1000000 lies far above the 2000 rounds, so these IDs never match an entry.
      // The final count of 0 shows that they left nothing behind.
      results.CommandComplete(id + 1000000, 0, good.data(), static_cast<int32_t>(good.size()));  // foreign
      switch (id % 3) {
        case 0: results.CommandComplete(id, 0, good.data(), static_cast<int32_t>(good.size())); break;
        case 1: results.CommandComplete(id, -3, nullptr, 0); break;
        default: results.CommandComplete(id, 0, garbage.data(), static_cast<int32_t>(garbage.size())); break;
      }
      ++id;
    }
  });
  int64_t delivered = 0, gone = 0;
  for (int64_t id = 0; id < kRounds; ++id) {
    {
      // The entry is made before entered publishes its ID. In the opposite order the delivery
      // could arrive first and be dropped as foreign, and the wait below would never end.
      const std::lock_guard<TPCriticalSection> hold(results.Lock());
      results.Enter(id);
      entered.store(id + 1);
    }
    State state;
    while ((state = results.State(id)) == State::Pending) std::this_thread::yield();
    if (state == State::Delivered) {
      // Only this thread takes values, so an entry seen as Delivered still has its value here.
      TPValue* value = results.Take(id);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->GetDouble(), 1.0);
      TPValue::Release(value);
      ++delivered;
    } else {
      ++gone;
    }
  }
  done.store(true);
  database.join();
  // IDs divisible by 3 get a good record: 0, 3, up to 1998, which is 667 = (2000 + 2) / 3. The
  // other 1333 end as Gone.
  EXPECT_EQ(delivered, (kRounds + 2) / 3);
  EXPECT_EQ(gone, kRounds - delivered);
  EXPECT_EQ(results.Count(), 0u) << "no foreign entry was made";
}

}  // namespace
