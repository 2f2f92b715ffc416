// Files written under a hidden temporary name and put in place by a rename.
#include "Platform/PendingFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/FileFaultPlan.h"
#include "Platform/FileSystem.h"
#include "support/TempDir.h"

using Platform::TPPendingFile;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

size_t Entries(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

bool WriteAll(TPPendingFile& file, const std::string& text) {
  return file.Write(text.data(), static_cast<int64_t>(text.size()));
}

TEST(PendingFile, PlacesTheCompleteFileOverAnOlderOne) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("a.wav");
  WriteText(path, "older");
  TPPendingFile file(path);
  ASSERT_TRUE(file.Create());
  EXPECT_EQ(Platform::FolderOf(file.TempPath()), dir.Root());
  EXPECT_EQ(std::filesystem::path(file.TempPath()).filename().string().rfind(".a.wav.", 0), 0u) << file.TempPath();
  ASSERT_TRUE(WriteAll(file, "new bytes"));
  ASSERT_TRUE(file.WriteAt(0, "N", 1));
  EXPECT_EQ(ReadText(path), "older") << "the final name is untouched until placed";
  ASSERT_TRUE(file.Complete());
  ASSERT_TRUE(file.Place());
  EXPECT_TRUE(file.Placed());
  EXPECT_EQ(ReadText(path), "New bytes");
  EXPECT_EQ(Entries(dir.Root()), 1u) << "no temporary is left";
}

TEST(PendingFile, DiscardKeepsTheOlderFileByteForByte) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("a.csv");
  WriteText(path, "older");
  {
    TPPendingFile file(path);
    ASSERT_TRUE(file.Create());
    ASSERT_TRUE(WriteAll(file, "new"));
    ASSERT_TRUE(file.Complete());
  }
  EXPECT_EQ(ReadText(path), "older");
  EXPECT_EQ(Entries(dir.Root()), 1u);
}

TEST(PendingFile, CreateFailsInAMissingFolder) {
  TestSupport::TempDir dir;
  TPPendingFile file(dir.Path("missing/a.wav"));
  EXPECT_FALSE(file.Create());
  EXPECT_EQ(file.Error(), ENOENT);
  EXPECT_TRUE(file.TempPath().empty());
}

TEST(PendingFile, RefusesToReplaceAFolderOrALink) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(Platform::CreateFolders(dir.Path("folder.wav"), 0755));
  WriteText(dir.Path("target"), "target");
  ASSERT_EQ(symlink(dir.Path("target").c_str(), dir.Path("link.wav").c_str()), 0);
  for (const char* name : {"folder.wav", "link.wav"}) {
    {
      TPPendingFile file(dir.Path(name));
      ASSERT_TRUE(file.Create());
      ASSERT_TRUE(WriteAll(file, "new"));
      ASSERT_TRUE(file.Complete());
      EXPECT_FALSE(file.Place()) << name;
      EXPECT_FALSE(file.Placed()) << name;
      EXPECT_NE(file.Error(), 0) << name;
    }
    EXPECT_EQ(Entries(dir.Root()), 3u) << name << ": the temporary is gone";
  }
  EXPECT_EQ(ReadText(dir.Path("target")), "target");
}

// Fails every write of the seam.
class FailingWrites : public Platform::FileFaults {
 public:
  bool FailOpen(const std::string&) override { return false; }
  bool FailWrite(int) override { return true; }
};

TEST(PendingFile, FailedWriteReportsItsErrorAndLeavesNothing) {
  TestSupport::TempDir dir;
  {
    TPPendingFile file(dir.Path("a.wav"));
    ASSERT_TRUE(file.Create());
    FailingWrites faults;
    Platform::SetFileFaults(&faults);
    EXPECT_FALSE(WriteAll(file, "bytes"));
    Platform::SetFileFaults(nullptr);
    EXPECT_EQ(file.Error(), ENOSPC);
  }
  EXPECT_EQ(Entries(dir.Root()), 0u);
}

TEST(PendingFile, FailedFolderSyncLeavesTheFilePlacedAndSaysSo) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("a.wav");
  TPPendingFile file(path);
  ASSERT_TRUE(file.Create());
  ASSERT_TRUE(WriteAll(file, "new"));
  ASSERT_TRUE(file.Complete());
  Platform::TPFileFaultPlan plan;
  std::string problem;
  ASSERT_TRUE(plan.Parse("syncfolder:" + dir.Root() + ":at=1,fail=EIO", problem)) << problem;
  Platform::SetFileFaults(&plan);
  EXPECT_FALSE(file.Place());
  Platform::SetFileFaults(nullptr);
  EXPECT_TRUE(file.Placed());
  EXPECT_EQ(file.Error(), EIO);
  EXPECT_EQ(ReadText(path), "new");
}

}  // namespace
