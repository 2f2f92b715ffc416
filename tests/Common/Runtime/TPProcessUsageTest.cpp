/*
 * Checks the text and the arithmetic of the CPU usage reports, first with counters set by hand and
 * then with real threads. The fixture's TPProcessUsage keeps the figures of its previous report,
 * so a test moves the fake clock and counters between calls and compares the whole log at the end.
 * The later tests go through the process-wide functions, which find their threads through a lister
 * or the thread registry. The reports go to GlobalLog, which has to point at a recording log for
 * as long as a test uses them.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPProcessUsage.h"
#include "Platform/ThreadPriority.h"
#include "support/RecordingLog.h"
#include "support/ThreadTestSupport.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMillisecond = 1000000;
constexpr uint64_t kMegabyte = 1 << 20;

// The texts of the logged lines; each must be a usage line's entry.
std::vector<std::string> UsageLines(TestSupport::RecordingLog& log) {
  std::vector<std::string> lines;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    EXPECT_EQ(entry.priority, LOG_DEBUG);
    EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM);
    EXPECT_EQ(entry.errorCode, 0);
    EXPECT_EQ(entry.flags, LOG_FLAG_NOVIEW);
    lines.push_back(entry.text);
  }
  return lines;
}

// Counters set by hand.
class FakeCounters : public TPUsageCounters {
 public:
  int64_t NowNs() override { return now; }
  int ProcessorCount() override { return processors; }
  pid_t MainThreadId() override { return 1; }
  bool ReadProcess(TPProcessCounters& counters) override {
    counters = process;
    return true;
  }
  // Fills in the value even when it reports failure, so a caller that ignores the result would
  // compute a share from it and be noticed.
  bool ReadMachineBusyNs(int64_t& busyNs) override {
    busyNs = busy;
    return machineKnown;
  }
  // An id without an entry stands for a thread that has ended: the read fails and the usage is
  // left untouched.
  bool ReadThread(pid_t threadId, TPCpuUsage& usage) override {
    const auto found = threads.find(threadId);
    if (found == threads.end()) return false;
    usage = found->second;
    return true;
  }

  // Far from zero, so that a first report measured from 0 instead of from the construction of the
  // usage object would give visibly different shares.
  int64_t now = 1000 * kSecond;
  int processors = 4;
  TPProcessCounters process;
  bool machineKnown = true;
  int64_t busy = 0;
  std::map<pid_t, TPCpuUsage> threads;
};

class ProcessUsage : public ::testing::Test {
 protected:
  void SetUp() override { GlobalLog.store(&log_); }
  void TearDown() override { GlobalLog.store(nullptr); }

  std::vector<std::string> Lines() { return UsageLines(log_); }

  TestSupport::RecordingLog log_;
  FakeCounters counters_;
  std::vector<TPNamedThread> named_;
  // Declared last because it refers to counters_ and named_, which have to exist when it is built.
  // Its first interval starts at the clock value found then.
  TPProcessUsage usage_{counters_, [this] { return named_; }};
};

TEST_F(ProcessUsage, ProcessLineCoversTheTimeSinceThePreviousReport) {
  named_ = {{5, "Alpha"}, {7, "Zeta"}};
  counters_.now += 10 * kSecond;
  // The order is kernel time, user time, scheduling policy, nice value. Whole seconds are cut, not
  // rounded: 1900 ms is logged as 1 s and 4100 ms as 4 s.
  counters_.process.cpu = {1900 * kMillisecond, 4100 * kMillisecond, SCHED_OTHER, 0};
  counters_.process.openDescriptors = 17;
  counters_.process.threadCount = 5;
  counters_.process.bytesRead = 5 * kMegabyte + 1;
  // One byte short of 3 MB is logged as 2 MB, and one byte over 5 MB as 5, so these two values
  // catch rounding in either direction.
  counters_.process.bytesWritten = 3 * kMegabyte - 1;
  counters_.busy = 100 * kSecond;
  usage_.LogProcessUsage();

  // 6 s of CPU in 10 s on 4 processors; no machine share without a previous busy time.
  counters_.now += 2 * kSecond;
  // The total rises from 6.0 s to 7.2 s, and 1.2 s in 2 s on 4 processors is 15.0% again. The
  // machine was busy for 6 of the 8 processor seconds, which is 75.0%. The nice value of 10
  // changes the priority class.
  counters_.process.cpu = {2900 * kMillisecond, 4300 * kMillisecond, SCHED_OTHER, 10};
  counters_.process.bytesRead += kMegabyte;
  counters_.busy += 6 * kSecond;
  usage_.LogProcessUsage();

  // The same time value again: no shares, whatever the counters say.
  counters_.process.cpu.userNs += kSecond;
  counters_.busy += kSecond;
  usage_.LogProcessUsage();

  // The CPU seconds are running totals, while the shares and the IO figures cover the interval:
  // the second line reads 1 MB, the third 0 MB. The 3 in brackets is the two named threads plus
  // the main thread.
  const std::vector<std::string> expected = {
      "Total used 1 s kerneltime, 4 s usertime, 15.0% (0.0%) CPUs, 17 handles, 5 (3) threads, 0 GDI objects, "
      "0 user objects, IO 5 MB read, IO 2 MB write, normal priority class",
      "Total used 2 s kerneltime, 4 s usertime, 15.0% (75.0%) CPUs, 17 handles, 5 (3) threads, 0 GDI objects, "
      "0 user objects, IO 1 MB read, IO 0 MB write, below normal priority class",
      "Total used 2 s kerneltime, 5 s usertime, 0.0% (0.0%) CPUs, 17 handles, 5 (3) threads, 0 GDI objects, "
      "0 user objects, IO 0 MB read, IO 0 MB write, below normal priority class",
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(ProcessUsage, UnknownMachineTimeGivesNoMachineShare) {
  counters_.machineKnown = false;
  counters_.busy = 50 * kSecond;
  usage_.LogProcessUsage();
  counters_.now += kSecond;
  // One busy second in one second on 4 processors would show as 25.0% if the failed reads were
  // used.
  counters_.busy += kSecond;
  usage_.LogProcessUsage();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("0.0% (0.0%) CPUs, 0 handles, 0 (1) threads"), std::string::npos) << lines[1];
}

TEST_F(ProcessUsage, ThreadLinesForTheMainThreadAndNamedThreadsByName) {
  // Given out of order, since the lines must come sorted by name after the main thread. Thread 9
  // has no counters, so it gets no line.
  named_ = {{7, "Zeta"}, {5, "Alpha"}, {9, "Ended"}};
  counters_.threads[1] = {1 * kSecond, 1 * kSecond, SCHED_OTHER, 0};
  counters_.threads[5] = {0, 2 * kSecond, SCHED_OTHER, 10};
  counters_.threads[7] = {100 * kMillisecond, 300 * kMillisecond, SCHED_IDLE, 0};
  // Thread shares are not divided by the number of processors: over 4 s the main thread's 2 s give
  // 50.0% and Zeta's 0.4 s give 10.0%.
  counters_.now += 4 * kSecond;
  usage_.LogThreadUsage();

  // Two seconds later: shares from each thread's previous line; a new thread starts from 0.
  named_.push_back({0x1234, "Beta"});
  counters_.threads[0x1234] = {0, 500 * kMillisecond, SCHED_BATCH, 0};
  // Alpha gains 1 s in the 2 s interval, 50.0%. Beta has no previous line, so its full 0.5 s
  // counts and gives 25.0%. The others gain nothing and drop to 0.0%.
  counters_.threads[5].userNs += kSecond;
  counters_.now += 2 * kSecond;
  usage_.LogThreadUsage();

  const std::vector<std::string> expected = {
      "Used       1 s kerneltime,       1 s usertime, 50.0% CPU with     normal priority by Thread MainThread",
      "Used       0 s kerneltime,       2 s usertime, 50.0% CPU with     lowest priority by Thread Alpha (0005)",
      "Used       0 s kerneltime,       0 s usertime, 10.0% CPU with       idle priority by Thread Zeta (0007)",
      "Used       1 s kerneltime,       1 s usertime,  0.0% CPU with     normal priority by Thread MainThread",
      "Used       0 s kerneltime,       3 s usertime, 50.0% CPU with     lowest priority by Thread Alpha (0005)",
      "Used       0 s kerneltime,       0 s usertime, 25.0% CPU with background priority by Thread Beta (1234)",
      "Used       0 s kerneltime,       0 s usertime,  0.0% CPU with       idle priority by Thread Zeta (0007)",
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(ProcessUsage, ThreadSharesAreZeroWithinOneTimeValue) {
  // The clock has not moved since the fixture was built, so 3 s of CPU time meet an interval of
  // zero, which must give 0.0% and not a division by zero.
  counters_.threads[1] = {0, 3 * kSecond, SCHED_OTHER, 0};
  usage_.LogThreadUsage();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(",  0.0% CPU with"), std::string::npos) << lines[0];
}

// The share printed in a thread line: the number between the comma and "% CPU".
double ShareOf(const std::string& line) {
  const size_t end = line.find("% CPU");
  // Searches backwards from the percent sign, because the line has an earlier comma after the
  // kernel time. For ",  0.0% CPU" the cut leaves "  0.0", and stod skips the leading blanks.
  const size_t start = line.rfind(',', end);
  EXPECT_NE(end, std::string::npos) << line;
  return end == std::string::npos ? -1.0 : std::stod(line.substr(start + 1, end - start - 1));
}

// The result points into `lines`, so it holds as long as that vector is neither changed nor
// destroyed. It is null if no line names the thread.
const std::string* LineOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.find("by Thread " + name) != std::string::npos) return &line;
  }
  return nullptr;
}

// The process-wide reports with real threads, named through the lister.
TEST(ProcessUsageThreads, ReportsTheNamedThreadsOfTheProcess) {
  TestSupport::RecordingLog log;
  GlobalLog.store(&log);
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<pid_t> busyId{0};
  std::atomic<pid_t> sleeperId{0};
  std::atomic<bool> burned{false};
  std::thread busy([&] {
    busyId = gettid();
    timespec start{};
    // Measures the thread's own CPU time, not the wall clock, so the 200 ms are really used even
    // if the thread is often off the processor.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (timespec now = start;
         now.tv_sec * kSecond + now.tv_nsec - start.tv_sec * kSecond - start.tv_nsec < 200 * kMillisecond;) {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    }
    burned = true;
    std::unique_lock<std::mutex> hold(lock);
    // Keeps the thread alive until the reports are written; the counters of an ended thread could
    // no longer be read.
    wake.wait(hold, [&] { return stop; });
  });
  std::thread sleeper([&] {
    // Done before the id is published, so that the reports, which wait for the id, find the idle
    // priority in place.
    PlatformSetThreadPriority(gettid(), THREAD_PRIORITY_IDLE);
    sleeperId = gettid();
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return stop; });
  });
  while (busyId == 0 || sleeperId == 0) std::this_thread::yield();
  TaskObjectsStartup();
  // Set after the start-up, so that this list is used instead of the registry's threads. Sleeper
  // is named first, yet Busy is expected first in the log.
  SetNamedThreadLister([&] { return std::vector<TPNamedThread>{{sleeperId, "Sleeper"}, {busyId, "Busy"}}; });
  while (!burned) std::this_thread::yield();  // the busy thread has had its CPU time
  LogThreadUsage();
  LogProcessUsage();
  {
    const std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  wake.notify_all();
  busy.join();
  sleeper.join();
  // The lister captures locals of this test by reference, so it must be gone before the test
  // returns. The same holds for the log behind GlobalLog.
  SetNamedThreadLister(nullptr);
  GlobalLog.store(nullptr);

  const std::vector<std::string> lines = UsageLines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("normal priority by Thread MainThread"), std::string::npos) << lines[0];
  char busyText[32];
  std::snprintf(busyText, sizeof busyText, "Busy (%4.4x)", static_cast<unsigned>(busyId.load()));
  EXPECT_NE(lines[1].find(busyText), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("      idle priority by Thread Sleeper"), std::string::npos) << lines[2];
  const std::string* busyLine = LineOf(lines, "Busy");
  const std::string* sleeperLine = LineOf(lines, "Sleeper");
  ASSERT_TRUE(busyLine && sleeperLine);
  EXPECT_GT(ShareOf(*busyLine), ShareOf(*sleeperLine));  // at least 200 ms of CPU against none
  EXPECT_NE(lines[3].find(" (3) threads"), std::string::npos) << lines[3];
  // A run under nice (a loaded machine's test job) has another class.
  errno = 0;
  // getpriority can return -1 as a valid nice value, so errno, cleared beforehand, is what tells a
  // failure.
  if (getpriority(PRIO_PROCESS, 0) == 0 && errno == 0) {
    EXPECT_NE(lines[3].find(", normal priority class"), std::string::npos) << lines[3];
  }
}

// The named-thread count of a process line: its "(%d) threads" figure.
int NamedThreadsOf(const std::string& line) {
  std::smatch match;
  // Takes the number in brackets: "5 (3) threads" gives 3. Without a match the test is marked as
  // failed and the result is -1.
  EXPECT_TRUE(std::regex_search(line, match, std::regex(R"(\((\d+)\) threads)"))) << line;
  return match.empty() ? -1 : std::stoi(match[1]);
}

// The index of the first line that holds `text`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

std::string ThreadTail(const std::string& name, uint32_t id) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "by Thread %s (%4.4x)", name.c_str(), id);
  return tail;
}

// After start-up the reports list the running named threads of the thread registry: not an
// unnamed thread, nor one that has ended but is still registered.
TEST(ProcessUsageThreads, ReportsTheRunningNamedThreadsOfTheRegistry) {
  TestSupport::ScopedRecordingLog log;
  TaskObjectsStartup();
  // A baseline: named threads that already run in this process are counted too, so the test
  // compares the difference and not the figure itself.
  LogProcessUsage();
  const std::vector<std::string> before = UsageLines(log);

  struct Listed {
    std::string name;
    bool running;
    uint32_t id;
  };
  std::vector<Listed> listed = {{"Zulu", true, 0}, {"Alpha", true, 0}, {"", true, 0}, {"Ended", false, 0}};
  std::vector<std::unique_ptr<ThreadTest::HookedMsgThread>> threads;
  for (Listed& entry : listed) {
    threads.push_back(std::make_unique<ThreadTest::HookedMsgThread>(ThreadTest::Hooks{}));
    if (!entry.name.empty()) threads.back()->SetName(entry.name);
    ASSERT_TRUE(threads.back()->Resume());
    // Ends the thread but keeps its object in the vector, so it is still registered when the
    // reports run.
    if (!entry.running) threads.back()->EndAndWait();
    entry.id = threads.back()->ThreadID();
  }
  log.Take();  // what the threads logged of their own start and end
  LogThreadUsage();
  LogProcessUsage();
  const std::vector<std::string> lines = UsageLines(log);
  // Destroys the threads only after both reports, which need Zulu and Alpha running and Ended
  // still registered.
  threads.clear();

  ASSERT_EQ(before.size(), 1u);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(NamedThreadsOf(lines.back()) - NamedThreadsOf(before[0]), 2) << "Alpha and Zulu";
  EXPECT_NE(lines[0].find("by Thread MainThread"), std::string::npos) << lines[0];
  const int zulu = IndexOf(lines, ThreadTail("Zulu", listed[0].id));
  const int alpha = IndexOf(lines, ThreadTail("Alpha", listed[1].id));
  EXPECT_GT(alpha, 0);
  // IndexOf gives -1 for a missing line, so this and the check above also fail if either thread
  // was left out.
  EXPECT_GT(zulu, alpha) << "lines in order of name";
  // Looks for the id in brackets, since the unnamed thread has no name to search for.
  for (const Listed& entry : {listed[2], listed[3]}) {
    char id[16];
    std::snprintf(id, sizeof id, "(%4.4x)", entry.id);
    EXPECT_EQ(IndexOf(lines, id), -1) << "thread " << entry.id << " \"" << entry.name << "\"";
  }
}

}  // namespace
