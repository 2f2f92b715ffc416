/*
 * Checks that the collector thread runs under its name after a start and is gone after a stop, and
 * that repeating either call does no harm. It looks for the thread by name among the running
 * message threads.
 */
#include "Common/Runtime/TPMemCollectorThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common/Runtime/TPThread.h"

namespace {

bool CollectorRunning() {
  std::vector<uint32_t> ids;
  ForEachRunningMessageThread([&ids](uint32_t id) { ids.push_back(id); });
  for (uint32_t id : ids) {
    if (GetThreadName(id) == "StackMemCollector") return true;
  }
  return false;
}

TEST(MemCollectorThreads, StartsNamedAndStopsAgain) {
  StartMemCollector();
  StartMemCollector();  // a second start changes nothing
  // The thread may register some time after the start returns, so the test polls, giving up after
  // 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!CollectorRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(CollectorRunning());
  StopMemCollector();
  // Checked without waiting: the thread must be gone once the stop returns.
  EXPECT_FALSE(CollectorRunning());
  StopMemCollector();
}

}  // namespace
