/*
 * Exercises a file stream and its transaction helpers where CreateFileTransaction yields
 * NoTransaction, which the tests then hand to the calls that take a transaction. Moves, deletes
 * and writes therefore act on the disk directly, and ReadAll confirms this by reading the files
 * back without the stream. The remaining tests cover opening: which modes and paths fail, what
 * error text is kept, and how the mode of one open stream decides whether a second may open the
 * same path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Common/Streams/TPTransactedFileStream.h"
#include "support/TempDir.h"

namespace {

// The low hex digit selects the access and the high one the sharing, so 0x42 is access 2 (read and
// write) with sharing 4 (all).
constexpr uint16_t ReadShareNone = 0x00;
constexpr uint16_t WriteShareNone = 0x01;
constexpr uint16_t ReadShareRead = 0x20;
constexpr uint16_t ReadWriteShareAll = 0x42;

// A file that cannot be opened also reads as an empty string, so compare with non-empty content
// when the file has to exist.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TransactedFile, TransactionsAreReportedUnavailable) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("kept")) << "kept";
  EXPECT_FALSE(TransactionApisAvailable());
  EXPECT_EQ(CreateFileTransaction(), NoTransaction);
  EXPECT_TRUE(CommitFileTransaction(NoTransaction));
  EXPECT_TRUE(RollbackFileTransaction(NoTransaction));
  // The answer is false although the file is there: without a transaction, false does not mean the
  // file is absent.
  EXPECT_FALSE(FileExistsInTransaction(NoTransaction, dir.Path("kept")));
  EXPECT_FALSE(CanUseTransactedFile(dir.Path("probe")));
  EXPECT_FALSE(CanUseTransactedFile(dir.Path("kept")));
  // The check on "probe" must leave no file behind, and the one on "kept" must not touch the
  // existing content.
  EXPECT_FALSE(std::ifstream(dir.Path("probe")).good());
  EXPECT_EQ(ReadAll(dir.Path("kept")), "kept");
}

TEST(TransactedFile, MoveNeverReplacesAndDeleteRemoves) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("new.tmp")) << "new";
  std::ofstream(dir.Path("settings.xml")) << "old";
  EXPECT_FALSE(MoveFileInTransaction(NoTransaction, dir.Path("new.tmp"), dir.Path("settings.xml")));
  EXPECT_EQ(ReadAll(dir.Path("settings.xml")), "old");
  EXPECT_EQ(ReadAll(dir.Path("new.tmp")), "new");

  // Deleting the target frees its name, so the move refused above succeeds below. The second
  // delete fails because nothing is left to remove.
  EXPECT_TRUE(DeleteFileInTransaction(NoTransaction, dir.Path("settings.xml")));
  EXPECT_FALSE(DeleteFileInTransaction(NoTransaction, dir.Path("settings.xml")));
  EXPECT_TRUE(MoveFileInTransaction(NoTransaction, dir.Path("new.tmp"), dir.Path("settings.xml")));
  EXPECT_EQ(ReadAll(dir.Path("settings.xml")), "new");
}

TEST(TransactedFile, OwnTransactionWritesTheFileDirectly) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("settings.xml");
  // The old content is longer than the new on purpose. If creating did not truncate, the file
  // would end up as "freshous, longer content".
  std::ofstream(path) << "previous, longer content";
  auto stream = TPTransactedFileStream::CreateOwnTransaction(path, TPTransactedFileStream::CreateMode);
  ASSERT_TRUE(stream->IsOpen());
  EXPECT_EQ(stream->Transaction(), NoTransaction);
  EXPECT_EQ(stream->Write("fresh", 5), 5);
  EXPECT_FALSE(stream->RollbackRequested());
  EXPECT_EQ(stream->Seek(0, 0), 0);
  // The buffer is larger than the content, so a result of 5 shows that reading stops at the end of
  // the file.
  char back[8] = {};
  EXPECT_EQ(stream->Read(back, sizeof back), 5);
  EXPECT_EQ(std::string(back, 5), "fresh");
  EXPECT_TRUE(stream->Close());
  // Closing again must still report success.
  EXPECT_TRUE(stream->Close());
  EXPECT_EQ(ReadAll(path), "fresh");
}

TEST(TransactedFile, ShortWriteRequestsRollback) {
  // On Linux /dev/full opens normally but fails writes with "no space left", which gives a short
  // write without filling a disk.
  TPTransactedFileStream full("/dev/full", ReadWriteShareAll, NoTransaction);
  ASSERT_TRUE(full.IsOpen());
  EXPECT_LT(full.Write("data", 4), 4);
  EXPECT_TRUE(full.RollbackRequested());
}

TEST(TransactedFile, FailedOpensNameTheFile) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("exists")) << "x";
  struct Case {
    const char* why;
    std::string name;
    uint16_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", dir.Path("missing"), ReadShareNone, "Open file '" + dir.Path("missing") + "' failed"},
      {"missing folder", dir.Path("no/file"), TPTransactedFileStream::CreateMode,
       "Create file '" + dir.Path("no/file") + "' failed"},
      {"access 3", dir.Path("exists"), 0x03, "Open file '" + dir.Path("exists") + "' failed"},
      {"sharing 5", dir.Path("exists"), 0x50, "Open file '" + dir.Path("exists") + "' failed"},
  };
  // A failed open is reported through IsOpen and OpenError. The object stays usable: Write takes 0
  // bytes and Close succeeds.
  for (const Case& c : cases) {
    TPTransactedFileStream stream(c.name, c.mode, NoTransaction);
    EXPECT_FALSE(stream.IsOpen()) << c.why;
    EXPECT_EQ(stream.OpenError(), c.error) << c.why;
    EXPECT_EQ(stream.Write("x", 1), 0) << c.why;
    EXPECT_TRUE(stream.Close()) << c.why;
  }
}

TEST(TransactedFile, SharingDecidesWhoElseMayOpen) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("shared");
  std::ofstream(path) << "x";
  struct Case {
    const char* why;
    uint16_t first;
    uint16_t second;
    bool secondOpens;
  };
  const Case cases[] = {
      {"readers that let others read", ReadShareRead, ReadShareRead, true},
      {"a reader that shares nothing", ReadShareNone, ReadShareRead, false},
      {"a writer keeps readers out", WriteShareNone, ReadShareRead, false},
      {"a created file is locked", TPTransactedFileStream::CreateMode, ReadShareRead, false},
      {"sharing that lets others write", ReadWriteShareAll, ReadWriteShareAll, true},
  };
  for (const Case& c : cases) {
    // The first stream stays open while the second tries. Both go out of scope at the end of each
    // pass, and the next row relies on that to find the file unlocked.
    TPTransactedFileStream first(path, c.first, NoTransaction);
    ASSERT_TRUE(first.IsOpen()) << c.why;
    TPTransactedFileStream second(path, c.second, NoTransaction);
    EXPECT_EQ(second.IsOpen(), c.secondOpens) << c.why;
  }
}

}  // namespace
