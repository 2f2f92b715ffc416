/*
 * Checks that a write refused by the system makes the close report 0 and leaves no file in the
 * folder. Each case lowers the process's file size limit around the writes and the close, then
 * looks at the results with the old limit back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "MemFile/MemFile.h"
#include "MemFileTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace MemFileTest;

// Lowers this process's file size limit (writes past it fail with EFBIG) for its lifetime.
class FileSizeCap {
public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so it is ignored for the write to return an
    // error instead.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST(MemFileWriteFailure, AFailedWriteRefusesTheRestAndLeavesNothing) {
  struct Case {
    const char* why;
    rlim_t cap;
    int values;
    int accepted;  // the values before the first failed block write
  };
  // In the first row the failure shows during the writes: 16383 of 20000 count. In the second the
  // limit is 208 bytes, all three values count and only the close fails.
  const Case cases[] = {
      {"a full block does not fit", 100 * 1024, 20000, 16383},
      {"the directory does not fit", 128 + 80, 3, 3},
  };
  for (const Case& c : cases) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("capped.dwk");
    ASSERT_EQ(MemFileAcquireHandle(2), 1);
    ASSERT_EQ(MemFileCreateChannel(2, 1, "a", "", "", 0, 1, 0, 0, 2), 1);
    ASSERT_EQ(MemFileCreate(2, path.c_str(), "", 45000), 1);
    int32_t closed = -1;
    int written = 0;
    {
      FileSizeCap cap(c.cap);
      for (int i = 0; i < c.values; ++i) written += MemFileWriteValue(2, 1, 1.0f, 45000 + i * 1e-6, 1, 1);
      closed = MemFileCloseCreated(2, 45001);
    }
    EXPECT_EQ(closed, 0) << c.why;
    EXPECT_EQ(written, c.accepted) << c.why;
    EXPECT_TRUE(FolderNames(dir.Root()).empty()) << c.why;
    EXPECT_EQ(MemFileReleaseHandle(2), 1);
  }
}

}  // namespace
