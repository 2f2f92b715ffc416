#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ConfigTestSupport.h"

namespace {

using ConfigTest::TestGroup;

// Two threads assign and compare the same two groups in opposite orders: the
// pair lock never waits for the second lock while holding the first, so
// neither thread can block the other for good.
TEST(TPChannelGroupThreads, AssignAndCompareInOppositeOrders) {
  constexpr int kRounds = 300;
  TestGroup a(1);
  TestGroup b(2);
  a.Lock();
  for (int64_t id : {10, 11}) a.AddChannel(id);
  a.Unlock();
  std::atomic<int> equalSeen{0};
  const auto work = [&](TestGroup& first, TestGroup& second) {
    for (int round = 0; round < kRounds; ++round) {
      first = second;
      if (first == second) equalSeen.fetch_add(1);
      second.Lock();
      second.Name = "round " + std::to_string(round);
      second.Unlock();
    }
  };
  std::thread one([&] { work(a, b); });
  std::thread two([&] { work(b, a); });
  one.join();
  two.join();
  EXPECT_GT(equalSeen.load(), 0);
  a = b;
  EXPECT_TRUE(a == b);
}

}  // namespace
