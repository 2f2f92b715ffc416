/*
 * Checks a file stream that serves reads from one window of the file held in memory. The tests
 * rewrite the file behind the stream in numbered versions, so the version a read returns tells
 * whether it came from the window or from the disk, and when the window was loaded. Further tests
 * shrink the file from outside, write and resize through the stream, where a stale window would
 * show old bytes, and open missing files, links and pipes. Expected bytes come from Slice, which
 * cuts them as a plain file read would.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Common/Runtime/FileUtils.h"
#include "Common/Streams/TPCachedFileStream.h"
#include "support/TempDir.h"

namespace {

using Common::TPCachedFileStream;

constexpr uint16_t kReadShareRead = 0x20;
constexpr uint16_t kReadWriteShareAll = 0x42;
constexpr int64_t kWindow = TPCachedFileStream::kWindowSize;

// The bytes of a file in `version`: each version differs in every byte.
std::vector<uint8_t> FileBytes(int64_t size, int version) {
  // The multiples of 7 repeat after 256 bytes; adding i / 4093 keeps pages apart. In version 0,
  // byte 0 is 0 and byte 4096 is 1, so data taken from a wrong page shows.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093 + version * 101);
  return bytes;
}

// Writes the file behind the stream's back (no lock taken), without changing its size.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A failing ASSERT leaves this helper only; the calling test goes on.
  ASSERT_GE(handle, 0);
  ASSERT_EQ(pwrite(handle, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(handle);
}

void CutFile(const std::string& path, int64_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

// The buffer is cut to what Read reports, with a negative answer taken as 0, so that a short read
// compares unequal to a full one.
std::vector<uint8_t> ReadAt(TPCachedFileStream& stream, int64_t position, int64_t count) {
  std::vector<uint8_t> buffer(static_cast<size_t>(count));
  stream.Seek(position, Common::soBeginning);
  buffer.resize(static_cast<size_t>(std::max<int64_t>(stream.Read(buffer.data(), count), 0)));
  return buffer;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, int64_t position, int64_t count) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Both ends are held within the file: of 10,000 bytes, position 9,990 and count 20 give the last
  // ten, and a position past the end gives none.
  const int64_t from = std::clamp<int64_t>(position, 0, size);
  const int64_t to = std::clamp<int64_t>(position + count, from, size);
  return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + to);
}

TEST(CachedFileStream, RandomReadsGiveTheFileBytes) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.bin");
  // Two windows and a remainder, so the file does not end on a window boundary.
  const int64_t size = 2 * kWindow + 123457;
  const std::vector<uint8_t> bytes = FileBytes(size, 0);
  WriteFile(path, bytes);
  TPCachedFileStream stream(path, kReadShareRead);
  ASSERT_TRUE(stream.IsOpen());
  EXPECT_EQ(stream.Size(), size);

  // The fixed seed makes a failing read number repeatable.
  std::mt19937_64 random(20240613);
  auto below = [&](int64_t limit) { return static_cast<int64_t>(random() % static_cast<uint64_t>(limit)); };
  // Remembers where the last random short read began, which is where the window starts if that
  // read missed.
  int64_t missStart = 0;
  for (int i = 0; i < 1500; ++i) {
    int64_t position = 0;
    int64_t count = 0;
    switch (i % 6) {
      case 0:  // anywhere, short: mostly a miss that moves the window here
        position = missStart = below(size);
        count = 1 + below(200);
        break;
      case 1:  // just after the last read, as a parser goes
        position = stream.Seek(0, Common::soCurrent);
        count = 1 + below(5000);
        break;
      case 2:  // across the end of that window
        // The read starts 1 to 300 bytes before the presumed window end and takes 2 to 601 bytes,
        // so some stay inside and some cross. When the window was placed near the end of the file,
        // the position can lie past the file, and the expected result is empty.
        position = missStart + kWindow - 1 - below(300);
        count = 2 + below(600);
        break;
      case 3:  // up to the end and past it
        position = size - below(3000);
        count = 1 + below(6000);
        break;
      case 4:  // long
        position = below(size);
        count = 1 + below(kWindow / 4);
        break;
      default:  // now and then as long as the window or longer
        position = below(size);
        // One in ten of these reads asks for exactly the window size or one byte more, the two
        // sides of the limit for bypassing the window.
        count = i % 60 == 5 ? kWindow + below(2) : 1 + below(70000);
        break;
    }
    const std::vector<uint8_t> expected = Slice(bytes, position, count);
    ASSERT_EQ(ReadAt(stream, position, count), expected) << "read " << i << " at " << position << " of " << count;
    // The position moves by the bytes received, not by the count asked for.
    ASSERT_EQ(stream.Seek(0, Common::soCurrent), position + static_cast<int64_t>(expected.size())) << i;
  }
}

TEST(CachedFileStream, WindowMovesOnlyForReadsThatMissIt) {
  struct Read {
    int64_t position;
    int64_t count;
    int version;  // the file's version that the read sees
  };
  struct Case {
    const char* why;
    int64_t fileSize;
    std::vector<Read> reads;  // before each read the file is rewritten in the next version
  };
  // In the 10,000-byte case the read at 100 sees version 0, loaded on opening. The read from 4,000
  // to 4,200 crosses byte 4,096 and reloads from 4,000 in version 2, which also covers 9,000 to
  // 10,000. Position 0 lies before that window, so it is loaded anew in version 4.
  const Case cases[] = {
      {"a 3,000-byte file has no window until a read loads all of it", 3000, {{100, 10, 1}, {2900, 100, 1}}},
      {"a 10,000-byte file has its first 4,096 bytes at once; a read reaching beyond moves the window",
       10000,
       {{100, 10, 0}, {4000, 200, 2}, {9000, 1000, 2}, {0, 10, 4}}},
      {"a read ending at the window's end is served from it; one byte further moves the window", 3 * kWindow,
       {{5000, 10, 1}, {5000 + kWindow - 10, 10, 1}, {5000 + kWindow - 9, 10, 3}}},
      {"a read past the remembered size goes to the file and leaves the window", 10000, {{9990, 20, 1}, {100, 10, 0}}},
      {"a read longer than the window bypasses it", kWindow + 4096,
       {{0, kWindow + 1, 1}, {10, 10, 0}, {kWindow, 10, 3}, {kWindow + 4000, 50, 3}}},
  };
  for (const Case& c : cases) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("data.bin");
    WriteFile(path, FileBytes(c.fileSize, 0));
    TPCachedFileStream stream(path, kReadShareRead);
    int version = 0;
    for (const Read& read : c.reads) {
      // The rewrite comes before the read, so the first read meets version 1 on disk, and version
      // 0 can only come from what the constructor loaded.
      WriteFile(path, FileBytes(c.fileSize, ++version));
      EXPECT_EQ(ReadAt(stream, read.position, read.count), Slice(FileBytes(c.fileSize, read.version), read.position,
                                                                  read.count))
          << c.why << ": read at " << read.position;
    }
  }
}

TEST(CachedFileStream, FileShrunkUnderTheStreamIsReadDirectly) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.bin");
  const int64_t size = 10000000;
  const std::vector<uint8_t> bytes = FileBytes(size, 0);
  WriteFile(path, bytes);
  TPCachedFileStream stream(path, kReadShareRead);
  // The stream still remembers 10,000,000 bytes while the file now ends 50 bytes after the read's
  // start, so the read must come back short instead of failing or filling up.
  CutFile(path, 8000050);
  EXPECT_EQ(ReadAt(stream, 8000000, 100), Slice(bytes, 8000000, 50));
  CutFile(path, 5000000);
  EXPECT_EQ(ReadAt(stream, 8000000, 100), std::vector<uint8_t>());
  // A read that got nothing leaves the position where the seek put it, and the remembered size
  // does not follow the cut made from outside.
  EXPECT_EQ(stream.Seek(0, Common::soCurrent), 8000000);
  EXPECT_EQ(stream.Size(), size);
}

TEST(CachedFileStream, WritesGoToTheFileAndDropTheWindow) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.bin");
  std::vector<uint8_t> bytes = FileBytes(10000, 0);
  WriteFile(path, bytes);
  {
    TPCachedFileStream stream(path, kReadWriteShareAll);
    // This read loads the window, so the write at 100 has a stale copy to drop.
    ASSERT_EQ(ReadAt(stream, 0, 10), Slice(bytes, 0, 10));
    stream.Seek(100, Common::soBeginning);
    EXPECT_EQ(stream.Write("XYZ", 3), 3);
    EXPECT_EQ(stream.Seek(0, Common::soCurrent), 103);
    std::copy_n("XYZ", 3, bytes.begin() + 100);
    // The range runs over the three new bytes and old ones on both sides.
    EXPECT_EQ(ReadAt(stream, 98, 8), Slice(bytes, 98, 8));

    // The write starts two bytes past the end, so the size becomes 10,000 + 2 + 3 and the gap
    // reads as zeros.
    stream.Seek(2, Common::soEnd);
    EXPECT_EQ(stream.Write("end", 3), 3);
    EXPECT_EQ(stream.Size(), 10005);
    bytes.insert(bytes.end(), {0, 0, 'e', 'n', 'd'});
    EXPECT_EQ(ReadAt(stream, 9990, 100), Slice(bytes, 9990, 100));
  }
  // The writing stream is gone by now, so these bytes come from the file and not from its memory.
  TPCachedFileStream reread(path, kReadShareRead);
  EXPECT_EQ(ReadAt(reread, 0, 20000), bytes);
}

TEST(CachedFileStream, SetSizeCutsTheFileAndItsWindow) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.bin");
  const std::vector<uint8_t> bytes = FileBytes(10000, 0);
  WriteFile(path, bytes);
  TPCachedFileStream stream(path, kReadWriteShareAll);
  ASSERT_EQ(ReadAt(stream, 0, 5000), Slice(bytes, 0, 5000));  // the window holds the whole file
  EXPECT_TRUE(stream.SetSize(3000));
  EXPECT_EQ(stream.Size(), 3000);
  EXPECT_EQ(ReadAt(stream, 2990, 100), Slice(bytes, 2990, 10));
  // Position 6,000 was in the old window; after the cut it must give nothing.
  EXPECT_EQ(ReadAt(stream, 6000, 10), std::vector<uint8_t>());
  EXPECT_TRUE(stream.SetSize(8000));
  // After growing again the bytes from 3,000 on are the file's new zeros, not the values that the
  // window once held there.
  EXPECT_EQ(ReadAt(stream, 2998, 4), (std::vector<uint8_t>{bytes[2998], bytes[2999], 0, 0}));
  // A negative size is refused before anything changes.
  EXPECT_FALSE(stream.SetSize(-1));
  EXPECT_EQ(stream.Size(), 8000);
}

TEST(CachedFileStream, MissingFileGivesNothing) {
  TestSupport::TempDir dir;
  // Opening does not throw here: failure shows in IsOpen, and the calls below answer 0 or false.
  TPCachedFileStream stream(dir.Path("missing.bin"), kReadShareRead);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.Size(), 0);
  char buffer[4];
  EXPECT_EQ(stream.Read(buffer, 4), 0);
  EXPECT_EQ(stream.Write("x", 1), 0);
  EXPECT_FALSE(stream.SetSize(10));
}

// A regular-only stream opens a file also through a link, and a pipe (without a writer, which
// would hold a plain open) not at all.
TEST(CachedFileStream, RegularOnlyOpensFilesAndLinksButNoPipe) {
  TestSupport::TempDir dir;
  const std::vector<uint8_t> bytes = FileBytes(100, 1);
  {
    const int handle = open(dir.Path("file.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(handle, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(handle);
  }
  ASSERT_EQ(symlink(dir.Path("file.bin").c_str(), dir.Path("link.bin").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("pipe.bin").c_str(), 0600), 0);
  for (const char* name : {"file.bin", "link.bin"}) {
    // The third argument restricts the stream to regular files; the link passes because what it
    // points to is one.
    TPCachedFileStream stream(dir.Path(name), kReadShareRead, true);
    EXPECT_TRUE(stream.IsOpen()) << name;
    EXPECT_EQ(stream.Size(), 100) << name;
  }
  TPCachedFileStream pipe(dir.Path("pipe.bin"), kReadShareRead, true);
  EXPECT_FALSE(pipe.IsOpen());
}

}  // namespace
