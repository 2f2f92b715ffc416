#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileFaultPlan.h"
#include "Platform/FileSystem.h"
#include "support/FileRecordSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using Platform::TPFileFaultPlan;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets a parsed plan for the scope.
class ScopedPlan {
 public:
  explicit ScopedPlan(const std::string& text) {
    std::string problem;
    EXPECT_TRUE(plan.Parse(text, problem)) << problem;
    Platform::SetFileFaults(&plan);
  }
  ~ScopedPlan() { Platform::SetFileFaults(nullptr); }
  TPFileFaultPlan plan;
};

TEST(FileFaultPlan, RefusesTextsThatAreNotPlans) {
  for (const char* bad : {"write", "write:.a", "write:.a:at=1", "write:.a:fail=EIO", "write:.a:at=0,fail=EIO",
                          "write:.a:at=1,fail=EPERM", "write:.a:at=1,p=0.5,fail=EIO", "write:.a:p=2,fail=EIO",
                          "read:.a:at=1,short=3", "write:.a:at=1,flip=3", "write:.a:at=1,kill=later",
                          "rename:.a:at=1,fail=EIO", "write:.a:at=1,fail=EIO,colour=red", "write:.a:offset=-1,at=1,fail=EIO",
                          "write:.a:at=1,block=", "write:.a:at=1,tear=0", "read:.a:at=1,tear=1",
                          "record:/no/such/folder/x"}) {
    TPFileFaultPlan plan;
    std::string problem;
    EXPECT_FALSE(plan.Parse(bad, problem)) << bad;
    EXPECT_FALSE(problem.empty()) << bad;
  }
}

// Each operation fails with the plan's error at the n-th call on a name that ends as the rule
// says, for `times` calls; calls on other names and the calls around them go through.
TEST(FileFaultPlan, FailsTheNthMatchingCallsOfEachOperation) {
  struct Case {
    const char* rule;
    int error;
    // One call of the operation on the file (or folder) `path`; true when it succeeded.
    std::function<bool(const std::string& path)> call;
  };
  const auto write = [](const std::string& path) {
    const int handle = Platform::OpenFile(path, {.read = true, .write = true, .createMissing = true});
    const bool moved = Platform::WriteFileAt(handle, 0, "abcd", 4) == 4;
    Platform::CloseFile(handle);
    return moved;
  };
  const auto withHandle = [](const std::string& path, const std::function<bool(int)>& use) {
    const int handle = Platform::OpenFile(path, {.read = true, .write = true, .createMissing = true});
    const bool done = handle >= 0 && use(handle);
    Platform::CloseFile(handle);
    return done;
  };
  const Case cases[] = {
      {"open:.x:at=2,times=2,fail=EACCES", EACCES,
       [](const std::string& path) {
         const int handle = Platform::OpenFile(path, {.read = true});
         if (handle >= 0) Platform::CloseFile(handle);
         return handle >= 0;
       }},
      {"create:.x:at=2,times=2,fail=EDQUOT", EDQUOT,
       [](const std::string& path) {
         const int handle = Platform::OpenFile(path, {.write = true, .create = true});
         if (handle >= 0) Platform::CloseFile(handle);
         return handle >= 0;
       }},
      {"read:.x:at=2,times=2,fail=EIO", EIO,
       [&](const std::string& path) {
         return withHandle(path, [](int handle) {
           char bytes[2];
           return Platform::ReadFileAt(handle, 0, bytes, 2) == 2;
         });
       }},
      {"write:.x:at=2,times=2,fail=EFBIG", EFBIG, write},
      // Only the writes at offset 4 count; the one at 0 before each goes through.
      {"write:.x:offset=4,at=2,times=2,fail=EDQUOT", EDQUOT,
       [&](const std::string& path) {
         return withHandle(path, [](int handle) {
           const bool front = Platform::WriteFileAt(handle, 0, "ab", 2) == 2;
           return front && Platform::WriteFileAt(handle, 4, "cd", 2) == 2;
         });
       }},
      {"setsize:.x:at=2,times=2,fail=ENOSPC", ENOSPC,
       [&](const std::string& path) {
         return withHandle(path, [](int handle) { return Platform::SetFileSize(handle, 100); });
       }},
      {"sync:.x:at=2,times=2,fail=EIO", EIO,
       [&](const std::string& path) {
         return withHandle(path, [](int handle) { return Platform::FlushFile(handle); });
       }},
      {"syncfolder:.x:at=2,times=2,fail=EIO", EIO, [](const std::string& path) { return Platform::SyncFolder(path); }},
      {"remove:.x:at=2,times=2,fail=EACCES", EACCES,
       [](const std::string& path) {
         WriteText(path, "gone");
         return Platform::RemoveFile(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TestSupport::TempDir dir;
    const std::string named = dir.Path("f.x");
    const std::string other = dir.Path("f.y");
    for (const std::string& path : {named, other}) {
      if (std::string(c.rule).rfind("syncfolder", 0) == 0) {
        ASSERT_TRUE(Platform::CreateFolders(path, 0700));
      } else {
        WriteText(path, "abcd");
      }
    }
    ScopedPlan plan(c.rule);
    std::vector<bool> done;
    for (int i = 0; i < 5; ++i) {
      errno = 0;
      done.push_back(c.call(named));
      if (i == 1 || i == 2) {
        EXPECT_EQ(errno, c.error) << "call " << i + 1;
      }
      EXPECT_TRUE(c.call(other)) << "another name, call " << i + 1;
    }
    EXPECT_EQ(done, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_EQ(plan.plan.Fired(0), 2);
  }
}

// A cut write moves its first bytes and reports the rule's error; a flipped read returns the
// file's bytes with one bit changed and leaves the file alone.
TEST(FileFaultPlan, CutsWritesAndFlipsReadBits) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("a.hdp");
  ScopedPlan plan("write:.hdp:at=1,short=3,fail=EFBIG;read:.hdp:at=2,flip=11");
  const int handle = Platform::OpenFile(path, {.read = true, .write = true, .create = true});
  errno = 0;
  EXPECT_EQ(Platform::WriteFileAt(handle, 0, "abcdef", 6), 3);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(Platform::WriteFileAt(handle, 3, "def", 3), 3);
  char bytes[6];
  EXPECT_EQ(Platform::ReadFileAt(handle, 0, bytes, 6), 6);
  EXPECT_EQ(std::string(bytes, 6), "abcdef");
  EXPECT_EQ(Platform::ReadFileAt(handle, 0, bytes, 6), 6);
  EXPECT_EQ(std::string(bytes, 6), "ajcdef") << "bit 3 of byte 1 flipped";
  Platform::CloseFile(handle);
  EXPECT_EQ(ReadAll(path), "abcdef");
}

// A seeded probability fails the same calls for the same seed, and about the share it names.
TEST(FileFaultPlan, SeededProbabilityRepeatsItsChoices) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("p.hdd");
  const auto failures = [&](const std::string& rule) {
    ScopedPlan plan(rule);
    const int handle = Platform::OpenFile(path, {.write = true, .create = true});
    std::vector<int> failed;
    for (int i = 0; i < 400; ++i) {
      if (Platform::WriteFileAt(handle, 0, "x", 1) != 1) failed.push_back(i);
    }
    Platform::CloseFile(handle);
    return failed;
  };
  const std::vector<int> first = failures("write:.hdd:p=0.25,seed=7,fail=EIO");
  EXPECT_EQ(failures("write:.hdd:p=0.25,seed=7,fail=EIO"), first);
  EXPECT_NE(failures("write:.hdd:p=0.25,seed=8,fail=EIO"), first);
  EXPECT_GT(first.size(), 60u);
  EXPECT_LT(first.size(), 140u);
}

// The record holds each call that changes a file before it is made, with a write's bytes, and
// its outcome after it, markers in between; opens without creation and reads are not in it.
TEST(FileFaultPlan, RecordsChangingCallsWithTheirBytesAndOutcomes) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("r.hds");
  const std::string record = dir.Path("record");
  {
    ScopedPlan plan("record:" + record + ";setsize:.hds:at=1,fail=ENOSPC");
    const int handle = Platform::OpenFile(path, {.read = true, .write = true, .createMissing = true});
    EXPECT_EQ(Platform::WriteFileAt(handle, 16, "one\ntwo", 7), 7);
    EXPECT_FALSE(Platform::SetFileSize(handle, 4096));
    Platform::MarkFileFaults("flush 1 0");
    EXPECT_TRUE(Platform::FlushFile(handle));
    char bytes[4];
    EXPECT_EQ(Platform::ReadFileAt(handle, 0, bytes, 4), 4);
    Platform::CloseFile(handle);
    Platform::CloseFile(Platform::OpenFile(path, {.read = true}));
    EXPECT_TRUE(Platform::SyncFolder(dir.Root()));
    EXPECT_TRUE(Platform::RemoveFile(path));
  }
  const std::vector<TestSupport::RecordedCall> calls = TestSupport::ReadRecord(record);
  ASSERT_EQ(calls.size(), 7u);
  const char* operations[] = {"create", "write", "setsize", "#", "sync", "syncfolder", "remove"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, operations[i]) << i;
    EXPECT_GT(calls[i].ended, 0u) << i;
    if (i > 0) {
      EXPECT_GT(calls[i].begun, calls[i - 1].ended) << "one call at a time here, " << i;
    }
  }
  EXPECT_EQ(calls[0].path, path);
  EXPECT_GE(calls[0].result, 0) << "the handle";
  EXPECT_EQ(calls[1].path, path);
  EXPECT_EQ(calls[1].offset, 16);
  EXPECT_EQ(calls[1].bytes, "one\ntwo");
  EXPECT_EQ(calls[1].result, 7);
  EXPECT_EQ(calls[2].offset, 4096);
  EXPECT_EQ(calls[2].result, 0);
  EXPECT_EQ(calls[2].error, ENOSPC);
  EXPECT_EQ(calls[3].path, "flush 1 0");
  EXPECT_EQ(calls[4].path, path);
  EXPECT_EQ(calls[4].result, 1);
  EXPECT_EQ(calls[5].path, dir.Root());
  EXPECT_EQ(calls[6].path, path);
}

// Writes `block` at each of `offsets` to `path` in a forked child whose plan from the environment
// is `rule` with a record at `record`; true when SIGKILL ended the child.
bool KilledWriting(const std::string& rule, const std::string& record, const std::string& path,
                   const std::string& block, const std::vector<int64_t>& offsets) {
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child < 0) return false;
  if (child == 0) {
    setenv("MORVANE_FILE_FAULTS", (rule + ";record:" + record).c_str(), 1);
    unsetenv("MORVANE_KILL_AFTER");
    if (!Platform::SetFileFaultsFromEnvironment()) _exit(3);
    const int handle = Platform::OpenFile(path, {.write = true, .create = true});
    const auto count = static_cast<int64_t>(block.size());
    for (const int64_t offset : offsets) {
      if (Platform::WriteFileAt(handle, offset, block.data(), count) != count) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The writes in a record.
std::vector<TestSupport::RecordedCall> RecordedWrites(const std::string& record) {
  std::vector<TestSupport::RecordedCall> writes;
  for (const TestSupport::RecordedCall& call : TestSupport::ReadRecord(record)) {
    if (call.operation == "write") writes.push_back(call);
  }
  return writes;
}

// Kills through a plan from the environment, in a forked child that writes "abcdef" to the
// named file three times: before, after or inside (torn) its second write; the record shows
// what each write moved, and nothing of a write killed before it was made.
TEST(FileFaultPlan, KillsBeforeAfterOrInsideTheNthCallFromTheEnvironment) {
  struct Case {
    const char* rule;
    std::string bytes;  // what the file holds afterwards
    size_t recorded;    // writes in the record
    int64_t moved;      // by the last of them
  };
  const Case cases[] = {{"write:.hdx:at=2,kill=before", "abcdef", 1, 6},
                        {"write:.hdx:at=2,kill=after", "abcdefabcdef", 2, 6},
                        {"write:.hdx:at=2,torn=4", "abcdefabcd", 2, 4},
                        {"write:.hdx:at=4,kill=after", "abcdefabcdefabcdef", 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TestSupport::TempDir dir;
    const std::string record = dir.Path("record");
    const bool killed = KilledWriting(c.rule, record, dir.Path("a.hdx"), "abcdef", {0, 6, 12});
    EXPECT_EQ(killed, c.bytes.size() < 18);
    EXPECT_EQ(ReadAll(dir.Path("a.hdx")), c.bytes);
    const std::vector<TestSupport::RecordedCall> writes = RecordedWrites(record);
    ASSERT_EQ(writes.size(), c.recorded);
    EXPECT_EQ(writes.back().result, c.moved);
    EXPECT_EQ(writes.back().bytes, std::string("abcdef").substr(0, static_cast<size_t>(c.moved)));
  }
}

// A tear cuts the write it fires on at the n-th page end that write crosses, counted from its
// own offset, as a kill cuts a write the system copies page by page; a write that crosses fewer
// moves wholly. The child ends killed either way.
TEST(FileFaultPlan, TearsAWriteAtAPageEndItCrosses) {
  struct Case {
    const char* rule;
    size_t recorded;  // writes in the record
    int64_t moved;    // by the last of them
  };
  // Writes of 10,000 bytes at 1,000, 11,000 and 21,000: the first crosses the page ends 4,096 and
  // 8,192, the second 12,288, 16,384 and 20,480.
  const Case cases[] = {{"write:.hdx:at=1,tear=1", 1, 3096},
                        {"write:.hdx:at=1,tear=2", 1, 7192},
                        {"write:.hdx:at=2,tear=1", 2, 1288},
                        {"write:.hdx:at=2,tear=3", 2, 9480},
                        {"write:.hdx:at=2,tear=4", 2, 10000}};
  std::string block(10'000, ' ');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  static_assert(TPFileFaultPlan::kPage == 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TestSupport::TempDir dir;
    const std::string record = dir.Path("record");
    EXPECT_TRUE(KilledWriting(c.rule, record, dir.Path("a.hdx"), block, {1000, 11'000, 21'000}));
    std::string expected = std::string(1000, '\0') + block;
    expected.resize(1000 + 10'000 * (c.recorded - 1));
    expected += block.substr(0, static_cast<size_t>(c.moved));
    EXPECT_EQ(ReadAll(dir.Path("a.hdx")), expected);
    const std::vector<TestSupport::RecordedCall> writes = RecordedWrites(record);
    ASSERT_EQ(writes.size(), c.recorded);
    EXPECT_EQ(writes.back().result, c.moved);
  }
}

// A blocked call waits, unmade, until its name is released; the record marks the moment it
// began to wait. Other names and later calls go through; a name released before its call does
// not stop it.
TEST(FileFaultPlanThreads, BlockedCallWaitsUntilReleased) {
  constexpr int kPolls = 100'000;  // 1 ms each, for the writer to reach the block
  TestSupport::TempDir dir;
  const std::string path = dir.Path("b.hdd");
  const std::string record = dir.Path("record");
  WriteText(path, "old");
  ScopedPlan plan("record:" + record + ";write:.hdd:at=1,block=flush;sync:.hdd:at=1,block=early");
  plan.plan.Release("early");
  bool written = false;
  std::thread writer([&] {
    const int handle = Platform::OpenFile(path, {.read = true, .write = true});
    written = Platform::WriteFileAt(handle, 0, "new", 3) == 3 && Platform::FlushFile(handle) &&
              Platform::WriteFileAt(handle, 3, "er", 2) == 2;
    Platform::CloseFile(handle);
  });
  int polls = 0;
  while (plan.plan.Fired(0) == 0 && polls++ < kPolls) usleep(1000);
  ASSERT_EQ(plan.plan.Fired(0), 1) << "the write never reached the block";
  EXPECT_EQ(ReadAll(path), "old") << "the blocked write was made";
  std::vector<TestSupport::RecordedCall> calls = TestSupport::ReadRecord(record);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().operation, "#");
  EXPECT_EQ(calls.back().path, "blocked flush");
  const int other = Platform::OpenFile(dir.Path("b.hdp"), {.write = true, .create = true});
  EXPECT_EQ(Platform::WriteFileAt(other, 0, "x", 1), 1) << "another name waited";
  Platform::CloseFile(other);
  plan.plan.Release("flush");
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(ReadAll(path), "newer");
  EXPECT_EQ(plan.plan.Fired(1), 1);
  calls = TestSupport::ReadRecord(record);
  int blocked = 0;
  for (const TestSupport::RecordedCall& call : calls) blocked += call.operation == "#";
  EXPECT_EQ(blocked, 2) << "each firing marks its wait";
}

TEST(FileFaultPlan, EnvironmentWithoutAPlanSetsNothing) {
  TestSupport::ScopedEnv env;
  env.Unset("MORVANE_KILL_AFTER");
  env.Unset("MORVANE_FILE_FAULTS");
  EXPECT_TRUE(Platform::SetFileFaultsFromEnvironment());
  env.Set("MORVANE_FILE_FAULTS", "write:.a:at=1");
  EXPECT_FALSE(Platform::SetFileFaultsFromEnvironment());
  TestSupport::TempDir dir;
  const int handle = Platform::OpenFile(dir.Path("a"), {.write = true, .create = true});
  EXPECT_EQ(Platform::WriteFile(handle, "kept", 4), 4) << "nothing was set";
  Platform::CloseFile(handle);
}

}  // namespace
