// A pair at the destination survives what happens to the next one: a close without save, a
// writer killed while it appends or at any step of its save, a file size limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <vector>

#include "TdmWriter/TdmDocument.h"
#include "TdmWriter/TdmWriter.h"
#include "TdmWriterTestSupport.h"
#include "support/HeldFiles.h"
#include "support/TempDir.h"

namespace {

struct PairBytes {
  std::optional<std::string> tdm, tdx;
  bool operator==(const PairBytes&) const = default;
};

struct Destination {
  TestSupport::TempDir dir;
  std::string tdm = dir.Path("d.tdm");
  std::string tdx = dir.Path("d.tdx");
  PairBytes Bytes() const { return {TdmTest::ReadAll(tdm), TdmTest::ReadAll(tdx)}; }
  // The files beside the pair, each with whether an open file holds it.
  std::map<std::string, bool> WorkFiles() const {
    std::map<std::string, bool> held;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
      const std::string name = entry.path().filename();
      if (name != "d.tdm" && name != "d.tdx") held[name] = TestSupport::HeldElsewhere(entry.path());
    }
    return held;
  }
  // Files beside the pair that no one removed.
  size_t Leftovers() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
      const std::string name = entry.path().filename();
      count += name != "d.tdm" && name != "d.tdx";
    }
    return count;
  }
};

std::vector<double> Ramp(size_t count, double from) {
  std::vector<double> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = from + static_cast<double>(i);
  return values;
}

// Creates a file with one double channel holding `values`; the caller saves or not.
TdmTest::OneChannel* Start(const std::string& path, const std::vector<double>& values) {
  auto* one = new TdmTest::OneChannel(path, DDC_Double);
  EXPECT_EQ(DDC_AppendDataValues(one->channel, values.data(), values.size()), 0);
  return one;
}

void SavePair(const std::string& path, const std::vector<double>& values) {
  std::unique_ptr<TdmTest::OneChannel> one(Start(path, values));
  ASSERT_EQ(DDC_SaveFile(one->file), 0);
}

// Runs `body` in a forked child; its exit status as waitpid gives it.
int InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Lowers the soft file size limit (the hard one may not rise again without privilege).
bool LimitFileSize(rlim_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool KilledBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

const std::vector<double> kOld = Ramp(3, 100);
const std::vector<double> kNew = Ramp(20000, 1);

std::string BytesOf(const std::vector<double>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

TEST(TdmWriterFault, CloseWithoutSaveLeavesTheOlderPairOrNothing) {
  Destination none;
  delete Start(none.tdm, kNew);
  EXPECT_EQ(none.Bytes(), PairBytes{});
  EXPECT_EQ(none.Leftovers(), 0u);

  Destination older;
  SavePair(older.tdm, kOld);
  const PairBytes before = older.Bytes();
  ASSERT_EQ(before.tdx, BytesOf(kOld));
  delete Start(older.tdm, kNew);
  EXPECT_EQ(older.Bytes(), before);
  EXPECT_EQ(older.Leftovers(), 0u);
}

TEST(TdmWriterFault, AChildKilledMidAppendLeavesTheOlderPair) {
  Destination older;
  SavePair(older.tdm, kOld);
  const PairBytes before = older.Bytes();
  const int status = InChild([&] {
    TdmTest::OneChannel* one = Start(older.tdm, kNew);
    DDC_AppendDataValues(one->channel, kNew.data(), kNew.size());
    raise(SIGKILL);
  });
  ASSERT_TRUE(KilledBySigkill(status));
  EXPECT_EQ(older.Bytes(), before);
}

// Every working file is held while its file is open, so that a clean-up of another run leaves
// it alone; a killed writer's are held by no one (a clean-up's to take).
TEST(TdmWriterFault, WorkingFilesAreHeldWhileOpenAndByNoOneOnceTheWriterIsKilled) {
  const auto names = [](const std::map<std::string, bool>& files) {
    std::vector<std::string> found;
    for (const auto& [name, held] : files) found.push_back(name.substr(name.find(".tdm.") + 5));
    return found;
  };
  const auto heldCount = [](const std::map<std::string, bool>& files) {
    return std::count_if(files.begin(), files.end(), [](const auto& file) { return file.second; });
  };
  Destination live;
  {
    std::unique_ptr<TdmTest::OneChannel> one(Start(live.tdm, kNew));
    DDCChannelHandle second = nullptr;
    ASSERT_EQ(DDC_AddChannel(one->group, DDC_Double, "c2", "", "", &second), 0);
    std::map<std::string, bool> files = live.WorkFiles();
    ASSERT_EQ(files.size(), 4u);
    const std::regex work(R"([0-9]+\.[0-9]+\.(tdx\.tmp|tdm\.tmp|c[12]\.spill))");
    for (const std::string& name : names(files)) EXPECT_TRUE(std::regex_match(name, work)) << name;
    EXPECT_EQ(heldCount(files), 4);
    ASSERT_EQ(DDC_SaveFile(one->file), 0);
    files = live.WorkFiles();
    EXPECT_EQ(files.size(), 2u) << "the spills";
    EXPECT_EQ(heldCount(files), 2);
    EXPECT_FALSE(TestSupport::HeldElsewhere(live.tdm));
  }
  EXPECT_EQ(live.Leftovers(), 0u);

  Destination killed;
  const int status = InChild([&] {
    Start(killed.tdm, kNew);
    raise(SIGKILL);
  });
  ASSERT_TRUE(KilledBySigkill(status));
  const std::map<std::string, bool> left = killed.WorkFiles();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(heldCount(left), 0);
}

int killAtStep = 0;
void KillAtStep(int step) {
  if (step == killAtStep) raise(SIGKILL);
}

// Killed after each step of a save: a .tdm at the destination is always the one written
// with the .tdx beside it.
TEST(TdmWriterFault, AChildKilledAtAnyStepOfTheSaveNeverMismatchesThePair) {
  using namespace TdmWriter;
  for (const int step : {kSaveTdxWritten, kSaveTdmWritten, kSaveOldRemoved, kSaveTdxRenamed,
                         kSaveTdmRenamed, kSaveFolderSynced}) {
    SCOPED_TRACE(step);
    Destination older;
    SavePair(older.tdm, kOld);
    const PairBytes before = older.Bytes();
    const int status = InChild([&] {
      killAtStep = step;
      SetSaveStepHook(KillAtStep);
      std::unique_ptr<TdmTest::OneChannel> one(Start(older.tdm, kNew));
      DDC_SaveFile(one->file);
    });
    ASSERT_TRUE(KilledBySigkill(status));
    const PairBytes after = older.Bytes();
    if (step < kSaveOldRemoved) {
      EXPECT_EQ(after, before);  // killed while the temporaries were written
    } else if (step < kSaveTdmRenamed) {
      EXPECT_FALSE(after.tdm.has_value());
      EXPECT_EQ(after.tdx, step == kSaveOldRemoved ? BytesOf(kOld) : BytesOf(kNew));
    } else {
      ASSERT_TRUE(after.tdm.has_value());
      EXPECT_EQ(after.tdx, BytesOf(kNew));
      EXPECT_EQ(TdmTest::XPath(older.tdm, "string(//block/@length)"), std::to_string(kNew.size()));
      const MiniJson::Value read = TdmTest::ReadPair(older.tdm);
      EXPECT_EQ(read["groups"][0]["channels"][0]["values"][kNew.size() - 1].text, TdmTest::Bits(kNew.back()));
    }
  }
}

// With RLIMIT_FSIZE below the new pair (SIGXFSZ ignored) an append and the save answer the
// I/O code, the refused append adds nothing, and the older pair stays.
TEST(TdmWriterFault, AFileSizeLimitFailsWithTheIoCode) {
  Destination older;
  SavePair(older.tdm, kOld);
  const int status = InChild([&] {
    TdmTest::OneChannel* one = Start(older.tdm, kNew);  // 160,000 bytes spilled
    signal(SIGXFSZ, SIG_IGN);
    if (!LimitFileSize(100000)) _exit(10);
    // Each failure leaves the system's reason in errno.
    errno = 0;
    if (DDC_AppendDataValues(one->channel, kNew.data(), kNew.size()) != DDC_IOError) _exit(11);
    if (errno != EFBIG) _exit(16);
    errno = 0;
    if (DDC_SaveFile(one->file) != DDC_IOError) _exit(12);
    if (errno != EFBIG) _exit(17);
    if (!LimitFileSize(RLIM_INFINITY)) _exit(13);
    // The refused append left the channel as it was: the save now writes the first batch.
    if (DDC_SaveFile(one->file) != 0) _exit(14);
    const auto tdx = TdmTest::ReadAll(older.tdx);
    if (!tdx || *tdx != BytesOf(kNew)) _exit(15);
    delete one;
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(older.Leftovers(), 0u);
  EXPECT_EQ(older.Bytes().tdx, BytesOf(kNew));
}

TEST(TdmWriterFault, AFileSizeLimitAtTheSaveKeepsTheOlderPair) {
  Destination older;
  SavePair(older.tdm, kOld);
  const PairBytes before = older.Bytes();
  const int status = InChild([&] {
    std::unique_ptr<TdmTest::OneChannel> one(Start(older.tdm, kNew));
    signal(SIGXFSZ, SIG_IGN);
    if (!LimitFileSize(100000)) _exit(10);
    if (DDC_SaveFile(one->file) != DDC_IOError) _exit(12);
    if (DDC_CloseFile(one->file) != 0) _exit(13);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(older.Bytes(), before);
  EXPECT_EQ(older.Leftovers(), 0u);
}

}  // namespace
