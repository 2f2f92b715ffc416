/*
 * Tests how the table of legacy-format library functions is bound, replaced and kept callable when
 * loading fails. One test binds the built library and works one of its handles. Another gives a
 * loader an absent file and a library lacking a name, and expects functions that answer 0. The
 * last swaps the shared table for a fake and back.
 */
#include "Morvane/Legacy/MemFileLoader.h"

#include <gtest/gtest.h>

#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MorvaneMessages.h"
#include "support/RecordingLog.h"

namespace Morvane {
namespace {

TEST(MemFileLoader, BindsTheTenOperationsOfTheBuiltLibrary) {
  Platform::TPSharedLibrary library;
  TMemFileFunctions f;
  std::string error;
  ASSERT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, f, error)) << error;
  // The loaded copy keeps its own handles: acquire, and refuse a second acquire.
  ASSERT_EQ(f.MemFileAcquireHandle(5), 1);
  EXPECT_EQ(f.MemFileAcquireHandle(5), 0);
  int32_t count = 0;
  double start = 0, end = 0;
  EXPECT_EQ(f.MemFileOpen(5, "/nonexistent/x.dwk", &count, &start, &end), 3);
  EXPECT_EQ(f.MemFileCloseCreated(5, 45000), 1) << "idle: nothing to complete";
  EXPECT_EQ(f.MemFileReleaseHandle(5), 1);
}

TEST(MemFileLoader, AMissingFileOrNameIsLoggedOnceAndEveryAcquireRefuses) {
  RegisterMorvaneMessages();
  RegisterImporterMessages();
  struct Case {
    const char* why;
    std::string path;
    std::string reason;  // part of the logged loader text
  };
  const Case cases[] = {
      {"no file", "/nonexistent/libmemfile.so", "/nonexistent/libmemfile.so"},
      {"a name missing", MORVANE_MEMFILE_STUB_NINE, "MemFileCloseCreated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    TMemFileLoader loader(c.path);
    // Three runs against one expected log entry show that the loader remembers its failure: later
    // calls still get a callable table but log nothing more.
    for (int run = 0; run < 3; ++run) {
      const TMemFileFunctions& f = loader.Functions();
      EXPECT_EQ(f.MemFileAcquireHandle(2), 0);
      EXPECT_EQ(f.MemFileCreate(2, "/tmp/x.dwk", "", 45000), 0);
    }
    const std::vector<TestSupport::LogEntry> entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, LOG_ERROR);
    EXPECT_NE(entries[0].text.find("The legacy-format library '" + c.path + "' cannot be used"), std::string::npos)
        << entries[0].text;
    EXPECT_NE(entries[0].text.find(c.reason), std::string::npos) << entries[0].text;
  }
}

TEST(MemFileLoader, AReplacementServesUntilRestored) {
  TMemFileFunctions fake = MissingMemFileFunctions();
  fake.MemFileAcquireHandle = [](int32_t handle) -> int32_t { return handle == 2 ? 77 : 0; };
  // The table is used through its address, as the last check shows, so the fake must live until
  // the call with nullptr restores the former one.
  ReplaceMemFileFunctions(&fake);
  EXPECT_EQ(MemFileFunctions().MemFileAcquireHandle(2), 77);
  ReplaceMemFileFunctions(nullptr);
  EXPECT_NE(&MemFileFunctions(), &fake);
}

}  // namespace
}  // namespace Morvane
