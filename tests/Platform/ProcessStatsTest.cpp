/*
 * Checks how CPU times, thread and descriptor counts and scheduling data are read, and how
 * scheduling maps to priority values. The counter tests compare a reading with something known
 * apart from it: a thread's own CPU clock, or changes made between two readings. The readers fill
 * an out parameter and return whether that worked, so success is asserted before the values are
 * used. The last test joins both halves: it sets a priority on a running thread, reads policy and
 * nice value back through ReadThread and maps them to a priority again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ProcessStats.h"
#include "Platform/ThreadPriority.h"
#include "support/TempDir.h"

namespace {

// CPU time used so far by the thread behind `clock`, in nanoseconds; 2 s and 5 ns give 2000000005.
// The LL factor keeps the product in 64 bits.
int64_t ThreadCpuNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

TEST(ProcStat, ParsesTheFieldsBehindTheCommandName) {
  struct Case {
    const char* text;
    bool ok;
    TPProcStat expected;
    const char* why;
  };
  // Fields 3 to 41; utime 14 = 250, stime 15 = 70, nice 19 = 5, threads 20 = 3, policy 41 = 5.
  const std::string tail =
      " S 1 2 3 0 -1 4194304 100 0 0 0 250 70 0 0 25 5 3 0 12345 1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 "
      "0 0 0 0 17 2 0 5 0 0 0\n";
  // The table below keeps bare pointers into these two strings, so they must outlive it.
  const std::string plain = "4242 (worker)" + tail;
  // The name ends at the last closing parenthesis. Ending it at the first would take "(b" for the
  // state and shift the fields after it.
  const std::string tricky = "4242 (a) (b c)" + tail;
  const Case cases[] = {
      {plain.c_str(), true, {250, 70, 5, 3, 5}, "a plain name"},
      {tricky.c_str(), true, {250, 70, 5, 3, 5}, "a name with blanks and parentheses"},
      {"4242 (cut) S 1 2 3", false, {}, "too few fields"},
      {"no name here", false, {}, "no command name"},
  };
  for (const Case& c : cases) {
    TPProcStat stat;
    EXPECT_EQ(ParseProcStat(c.text, stat), c.ok) << c.why;
    // A refused text promises nothing about the contents of `stat`, so the fields are compared for
    // accepted texts alone.
    if (!c.ok) continue;
    EXPECT_EQ(stat.userTicks, c.expected.userTicks) << c.why;
    EXPECT_EQ(stat.kernelTicks, c.expected.kernelTicks) << c.why;
    EXPECT_EQ(stat.nice, c.expected.nice) << c.why;
    EXPECT_EQ(stat.threadCount, c.expected.threadCount) << c.why;
    EXPECT_EQ(stat.policy, c.expected.policy) << c.why;
  }
}

// A thread spins until it has used 300 ms of CPU time, many clock ticks, so that a reading of zero
// or in a wrong unit cannot pass.
TEST(SystemUsageThreads, ThreadTimesAgreeWithTheThreadClock) {
  TPUsageCounters& counters = SystemUsageCounters();
  std::atomic<bool> stop{false};
  std::atomic<pid_t> id{0};
  clockid_t clock{};
  std::thread busy([&] {
    // `clock` is a plain variable. It must be written before the atomic `id`, because the main
    // thread reads it as soon as `id` is no longer 0.
    pthread_getcpuclockid(pthread_self(), &clock);
    id = gettid();
    while (!stop) {
    }
  });
  while (id == 0) std::this_thread::yield();
  while (ThreadCpuNs(clock) < 300000000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TPCpuUsage usage;
  // The thread keeps running during the read, so its clock is taken on both sides and the reported
  // time must lie between the two.
  const int64_t before = ThreadCpuNs(clock);
  ASSERT_TRUE(counters.ReadThread(id, usage));
  const int64_t after = ThreadCpuNs(clock);
  stop = true;
  busy.join();
  // Length of one tick: at 100 ticks a second it is 10 ms, so the two ticks of slack below are 20
  // ms on either side.
  const int64_t tick = 1000000000LL / sysconf(_SC_CLK_TCK);
  const int64_t reported = usage.kernelNs + usage.userNs;
  EXPECT_GE(reported, before - 2 * tick);
  EXPECT_LE(reported, after + 2 * tick);
  // Ended: the join returns when the thread's ID is cleared, a moment before the kernel drops
  // its entry, so the entry may still be read a few times under load.
  bool stillListed = true;
  for (int tries = 0; tries < 1000 && stillListed; ++tries) {
    stillListed = counters.ReadThread(id, usage);
    if (stillListed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(stillListed);
}

// Takes two snapshots of the process and compares the differences with what was opened, started
// and written in between.
TEST(SystemUsageThreads, ProcessCountersFollowDescriptorsThreadsAndWrites) {
  TPUsageCounters& counters = SystemUsageCounters();
  TestSupport::TempDir folder;
  std::thread([] {
  }).join();  // helper threads a sanitizer starts with the first thread are there before and after
  TPProcessCounters before;
  ASSERT_TRUE(counters.ReadProcess(before));

  std::vector<int> descriptors;
  for (int i = 0; i < 5; ++i) descriptors.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 2 << 20 is 2097152 bytes, written in one call that must not fall short.
  const std::string block(2 << 20, 'x');
  const int file = open(folder.Path("data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(write(file, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  descriptors.push_back(file);
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  // The waiter stays alive through the second snapshot. It counts as a thread from its creation,
  // whether or not it has reached the wait.
  std::thread waiter([&] {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return release; });
  });

  TPProcessCounters after;
  ASSERT_TRUE(counters.ReadProcess(after));
  {
    // The flag changes under the mutex, so the waiter cannot miss it between its check and its
    // sleep. The block ends before the notify, so the woken thread finds the mutex free.
    const std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  wake.notify_one();
  waiter.join();
  for (int fd : descriptors) close(fd);

  // Five times /dev/null and the data file make 6. Bytes are compared with "at least", since other
  // writes of the process may count too.
  EXPECT_EQ(after.openDescriptors - before.openDescriptors, 6);
  EXPECT_EQ(after.threadCount - before.threadCount, 1);
  EXPECT_GE(after.bytesWritten - before.bytesWritten, block.size());
  EXPECT_EQ(after.cpu.policy, SCHED_OTHER);
}

TEST(SystemUsageThreads, MachineBusyTimeGrows) {
  TPUsageCounters& counters = SystemUsageCounters();
  int64_t first = 0;
  int64_t second = 0;
  ASSERT_TRUE(counters.ReadMachineBusyNs(first));
  // Spins for 50 ms of this thread's CPU time, not wall time, which could pass without the thread
  // running and adding to the busy time.
  const int64_t start = ThreadCpuNs(CLOCK_THREAD_CPUTIME_ID);
  while (ThreadCpuNs(CLOCK_THREAD_CPUTIME_ID) - start < 50000000) {
  }
  ASSERT_TRUE(counters.ReadMachineBusyNs(second));
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GE(counters.ProcessorCount(), 1);
  // On Linux the main thread's ID equals the process ID.
  EXPECT_EQ(counters.MainThreadId(), getpid());
}

// The policy decides first; under SCHED_OTHER the nice value does. Priority and class have
// different borders: nice 10 and 19 are both LOWEST, but BELOW_NORMAL and IDLE as classes.
TEST(ThreadPriority, SchedulingMapsToPriorityValues) {
  struct Case {
    int policy;
    int nice;
    int priority;
    uint32_t priorityClass;
  };
  const Case cases[] = {
      {SCHED_IDLE, 0, THREAD_PRIORITY_IDLE, PRIORITY_CLASS_IDLE},
      {SCHED_FIFO, 0, THREAD_PRIORITY_TIME_CRITICAL, PRIORITY_CLASS_REALTIME},
      {SCHED_RR, 0, THREAD_PRIORITY_TIME_CRITICAL, PRIORITY_CLASS_REALTIME},
      {SCHED_BATCH, 0, THREAD_PRIORITY_BACKGROUND, PRIORITY_CLASS_NORMAL},
      {SCHED_OTHER, 19, THREAD_PRIORITY_LOWEST, PRIORITY_CLASS_IDLE},
      {SCHED_OTHER, 10, THREAD_PRIORITY_LOWEST, PRIORITY_CLASS_BELOW_NORMAL},
      {SCHED_OTHER, 5, THREAD_PRIORITY_BELOW_NORMAL, PRIORITY_CLASS_BELOW_NORMAL},
      {SCHED_OTHER, 0, THREAD_PRIORITY_NORMAL, PRIORITY_CLASS_NORMAL},
      {SCHED_OTHER, -2, THREAD_PRIORITY_NORMAL, PRIORITY_CLASS_NORMAL},
      {SCHED_OTHER, -5, THREAD_PRIORITY_ABOVE_NORMAL, PRIORITY_CLASS_ABOVE_NORMAL},
      {SCHED_OTHER, -10, THREAD_PRIORITY_HIGHEST, PRIORITY_CLASS_ABOVE_NORMAL},
      {SCHED_OTHER, -20, THREAD_PRIORITY_TIME_CRITICAL, PRIORITY_CLASS_HIGH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadPriorityFromSchedule(c.policy, c.nice), c.priority) << c.policy << "/" << c.nice;
    EXPECT_EQ(PriorityClassFromSchedule(c.policy, c.nice), c.priorityClass) << c.policy << "/" << c.nice;
  }
}

// Each setting, read back through /proc, gives the priority it was set for;
// raising is refused without privileges and then leaves the thread as it was.
TEST(ThreadPriorityThreads, SettingIsReadBack) {
  const int lowering[] = {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BACKGROUND,
                          THREAD_PRIORITY_IDLE};
  // These run after the lowering list, which ends at IDLE, so even NORMAL is a raise here.
  const int raising[] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                         THREAD_PRIORITY_TIME_CRITICAL};
  // The settings apply to a thread of their own, which may end up lowered for good if raising is
  // refused; the main thread keeps its priority for later tests.
  std::thread worker([&] {
    const pid_t self = gettid();
    TPCpuUsage usage;
    for (int priority : lowering) {
      EXPECT_TRUE(PlatformSetThreadPriority(self, priority));
      ASSERT_TRUE(SystemUsageCounters().ReadThread(self, usage));
      // The nice value counts relative to the process: a thread at 10 in a process at 5 gives 5,
      // which is BELOW_NORMAL.
      EXPECT_EQ(ThreadPriorityFromSchedule(usage.policy, usage.nice - ProcessNice()), priority);
    }
    for (int priority : raising) {
      ASSERT_TRUE(SystemUsageCounters().ReadThread(self, usage));
      // Read anew for each step, because an earlier raise may have succeeded and moved the
      // starting point.
      const int before = ThreadPriorityFromSchedule(usage.policy, usage.nice - ProcessNice());
      // True is expected even where the system refuses the raise; the return value does not tell
      // the two outcomes apart.
      EXPECT_TRUE(PlatformSetThreadPriority(self, priority));
      ASSERT_TRUE(SystemUsageCounters().ReadThread(self, usage));
      const int after = ThreadPriorityFromSchedule(usage.policy, usage.nice - ProcessNice());
      EXPECT_TRUE(after == priority || after == before) << priority;
    }
    EXPECT_FALSE(PlatformSetThreadPriority(self, 7));
  });
  worker.join();
}

}  // namespace
