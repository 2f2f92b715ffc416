/*
 * Checks a file stream that keeps a logical size apart from the physical size of the file. With
 * preallocation a write past the physical end grows the file ahead in steps, reads stop at the
 * logical size, and destruction cuts the surplus off. Other tests cover the locks that a second
 * opener meets and the log messages for slow reads and failed flushes. Those two replace the
 * virtual SystemRead and SystemFlush, so delay and failure are produced without a slow or broken
 * disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>
#include <thread>

#include "Common/Streams/TPFileStream.h"
#include "Platform/OsThread.h"
#include "Platform/SystemClock.h"
#include "Platform/ThreadPriority.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using Common::TPFileStream;
using Common::TPFileStreamOptions;

constexpr uint32_t kSmallCluster = 4096;

// Asks the system by path, independently of what the stream believes; a file that does not exist
// gives -1.
int64_t SizeOnDisk(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TPFileStreamOptions Preallocating(uint32_t cluster = kSmallCluster) {
  TPFileStreamOptions options;
  options.preallocate = true;
  options.clusterSize = cluster;
  return options;
}

TEST(FileStream, FirstWriteGrowsTheFileAheadAndDestructionCutsItBack) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("new.hds");
  {
    TPFileStream stream(path, Preallocating());
    const std::string data(100, 'x');
    EXPECT_EQ(stream.WriteAt(0, data.data(), 100), 100);
    EXPECT_EQ(stream.Size(), 100);
    // The end of the write plus a thirty-second of it, 100 + 3, rounds up to one step of 65,536.
    EXPECT_EQ(stream.PhysicalSize(), 65536);
    EXPECT_EQ(SizeOnDisk(path), 65536);
  }
  // The inner scope has destroyed the stream, so the unused 65,436 bytes must be gone from the
  // disk.
  EXPECT_EQ(SizeOnDisk(path), 100);
}

TEST(FileStream, GrowthStepIsTheClusterButAtLeast64KiB) {
  const struct {
    uint32_t cluster;
    // A cluster of 4,096 is raised to the 64 KiB minimum, 65,536 equals it, and 131,072 is used as
    // it is.
    int64_t step;
  } cases[] = {{4096, 65536}, {65536, 65536}, {131072, 131072}};
  for (const auto& c : cases) {
    TestSupport::TempDir dir;
    TPFileStream stream(dir.Path("f"), Preallocating(c.cluster));
    EXPECT_EQ(stream.GrowthStep(), c.step) << c.cluster;
    EXPECT_EQ(stream.WriteAt(0, "x", 1), 1);
    EXPECT_EQ(stream.PhysicalSize(), c.step) << c.cluster;
  }
}

TEST(FileStream, OnlyAWritePastThePhysicalSizeGrowsIt) {
  TestSupport::TempDir dir;
  TPFileStream stream(dir.Path("f"), Preallocating());
  const std::string ten(10, 'y');
  ASSERT_EQ(stream.WriteAt(0, "x", 1), 1);
  ASSERT_EQ(stream.PhysicalSize(), 65536);
  EXPECT_EQ(stream.WriteAt(65526, ten.data(), 10), 10);  // ends exactly at the physical size
  EXPECT_EQ(stream.PhysicalSize(), 65536);
  // The logical size follows the end of the furthest write, even though most of the bytes in
  // between were not written.
  EXPECT_EQ(stream.Size(), 65536);
  // One byte too many: 65,537 + 2,048 is 67,585, which rounds up to two steps, while the logical
  // size rises by one.
  EXPECT_EQ(stream.WriteAt(65536, "z", 1), 1);  // 65,537 + 65,537 / 32 rounded up to 64 KiB
  EXPECT_EQ(stream.PhysicalSize(), 131072);
  EXPECT_EQ(stream.Size(), 65537);
}

TEST(FileStream, ReadsStopAtTheLogicalSize) {
  TestSupport::TempDir dir;
  TPFileStream stream(dir.Path("f"), Preallocating());
  ASSERT_EQ(stream.WriteAt(0, "0123456789", 10), 10);
  char buffer[32] = {};
  // Only 10 - 6 = 4 bytes of data are left, although 32 are asked for and the file on disk is
  // longer.
  EXPECT_EQ(stream.ReadAt(6, buffer, 32), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(stream.ReadAt(10, buffer, 1), 0);  // the physical file goes on, the data does not
  EXPECT_EQ(stream.ReadAt(-1, buffer, 1), 0);
  // Offsets read from a file are outside input: the most negative one is refused without
  // overflowing.
  EXPECT_EQ(stream.ReadAt(std::numeric_limits<int64_t>::min(), buffer, 1), 0);
}

TEST(FileStream, SetSizeGrowsAheadOrCutsAtOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("f");
  TPFileStream stream(path, Preallocating());
  ASSERT_TRUE(stream.SetSize(1000));
  EXPECT_EQ(stream.Size(), 1000);
  EXPECT_EQ(stream.PhysicalSize(), 65536);
  // A cut also drops what was grown ahead, so the physical size falls to 40 rather than to a full
  // step.
  ASSERT_TRUE(stream.SetSize(40));  // below the logical size: cut at once
  EXPECT_EQ(stream.Size(), 40);
  EXPECT_EQ(stream.PhysicalSize(), 40);
  EXPECT_EQ(SizeOnDisk(path), 40);

  // Without preallocation the two sizes stay equal.
  TPFileStream plain(dir.Path("g"), TPFileStreamOptions{});
  ASSERT_TRUE(plain.SetSize(1000));
  EXPECT_EQ(plain.PhysicalSize(), 1000);
  EXPECT_EQ(SizeOnDisk(dir.Path("g")), 1000);
}

// What a second opener of a file meets, and what an open of a missing file does.
TEST(FileStream, OpensLockLikeShareModesAndReadersNeverCreate) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db.hds");
  const TPFileStreamOptions reading{.readOnly = true};
  // The exception's text is checked too, which EXPECT_THROW cannot do.
  try {
    TPFileStream missing(path, reading);
    ADD_FAILURE() << "a read-only open created the file";
  } catch (const Common::EFCreateError& error) {
    EXPECT_EQ(std::string(error.what()), "No such file or directory (2), '" + path + "'");
  }
  EXPECT_EQ(SizeOnDisk(path), -1);
  {
    // An open writer keeps out both a second writer and a reader; its scope ends before the
    // readers below open the same file.
    TPFileStream writer(path, TPFileStreamOptions{});
    writer.WriteAt(0, "kept", 4);
    EXPECT_THROW(TPFileStream(path, TPFileStreamOptions{}), Common::EFCreateError);
    EXPECT_THROW(TPFileStream(path, reading), Common::EFCreateError);
  }
  TPFileStream reader(path, reading);
  TPFileStream secondReader(path, reading);
  EXPECT_EQ(secondReader.Size(), 4);
  // Readers share the file with each other but not with a writer. The lock is tried without
  // waiting, so the open fails at once with the system's error 11 instead of hanging.
  try {
    TPFileStream writer(path, TPFileStreamOptions{});
    ADD_FAILURE() << "a writer opened a file that readers hold";
  } catch (const Common::EFCreateError& error) {
    EXPECT_EQ(std::string(error.what()), "Resource temporarily unavailable (11), '" + path + "'");
  }
}

// A stream whose reads take as long as the test says, on a clock the test moves.
class SlowStream : public TPFileStream {
 public:
  SlowStream(const std::string& path, Platform::ManualSystemClock& clock)
      : TPFileStream(path, TPFileStreamOptions{}), clock_(clock) {}
  int64_t delayMs = 0;

 protected:
  int64_t SystemRead(int64_t offset, void* buffer, int64_t count) override {
    // The clock moves before the real read, inside the call that the stream times, so 2,000 ms
    // pass as 20,000,000 units without any sleeping.
    clock_.Advance(delayMs * 10000);  // 100-ns units
    return TPFileStream::SystemRead(offset, buffer, count);
  }

 private:
  Platform::ManualSystemClock& clock_;
};

TEST(FileStream, StuckReadsAreReportedLaterOnBackgroundThreads) {
  TestSupport::TempDir dir;
  Platform::ManualSystemClock clock(Platform::kFileTimeUnixEpoch);
  Platform::SetSystemClock(&clock);
  TestSupport::ScopedRecordingLog log;
  SlowStream stream(dir.Path("f"), clock);
  stream.WriteAt(0, "abc", 3);
  // The limit for a report lies above half a second and at most at two seconds for a normal
  // thread, and above two and at most at five seconds for one in background mode.
  const struct {
    const char* why;
    bool background;
    int64_t delayMs;
    bool reported;
  } cases[] = {
      {"half a second", false, 500, false},
      {"two seconds", false, 2000, true},
      {"two seconds in background mode", true, 2000, false},
      {"five seconds in background mode", true, 5000, true},
  };
  for (const auto& c : cases) {
    // Empties the log, so that the count after the read belongs to this case alone.
    log.Take();
    stream.delayMs = c.delayMs;
    // The priority belongs to the thread that sets it. A new thread for each case keeps background
    // mode from carrying over to the next case or to the test's own thread.
    std::thread reader([&] {
      if (c.background) {
        ASSERT_TRUE(PlatformSetThreadPriority(static_cast<pid_t>(CurrentThreadId()), THREAD_PRIORITY_BACKGROUND));
      }
      char buffer[3];
      EXPECT_EQ(stream.ReadAt(0, buffer, 3), 3);
    });
    reader.join();
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), c.reported ? 1u : 0u) << c.why;
    if (!c.reported) continue;
    EXPECT_EQ(entries[0].priority, LOG_WARNING);
    EXPECT_EQ(entries[0].flags, LOG_FLAG_NOVIEW);
    // The message must begin with this text; the measured time behind it is left open.
    EXPECT_EQ(entries[0].text.find("Database read operation from file " + dir.Path("f") + " is stucking, single I/O "
                                   "operation time: "),
              0u)
        << entries[0].text;
  }
  // The clock is a local object and must not stay installed after the test.
  Platform::SetSystemClock(nullptr);
}

class UnflushableStream : public TPFileStream {
 public:
  using TPFileStream::TPFileStream;

 protected:
  bool SystemFlush() override {
    // Flush reports the error it finds in errno, so the replacement has to set it as a failing
    // system call would.
    errno = EIO;
    return false;
  }
};

TEST(FileStream, FailedFlushIsReported) {
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  UnflushableStream stream(dir.Path("f"), TPFileStreamOptions{});
  int error = 0;
  EXPECT_FALSE(stream.Flush(&error));
  EXPECT_EQ(error, EIO);
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Flushing file " + dir.Path("f") + " to disk failed: Input/output error (5)");
}

}  // namespace
