/*
 * Damages copies of one small sound file at known byte offsets and checks which code the library
 * answers. The offsets fit that one layout only, so setup compares the written file's size with
 * them before a test body runs. Small helpers overwrite a field and recompute the checksum over
 * it, which lets a damage get past the checksum to the check it is meant for. One test runs a
 * table of damages and unusable paths through the open; the other changes the file under an open
 * handle and reads on. Both use handle 2, acquired in setup and released in teardown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "MemFile/MemFile.h"
#include "MemFileTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace MemFileTest;
using Bytes = std::vector<uint8_t>;

// The fixture file: channels 1 ("a", three values) and 2 ("b", two), one block
// each, comment "test". Its layout, in bytes from the start of the file.
constexpr size_t kBlockA = 128;           // 40 + 3 * 13 = 79, padded to 80
constexpr size_t kBlockB = 208;           // 40 + 2 * 13 = 66, padded to 72
constexpr size_t kDirectory = 280;
constexpr size_t kChannelA = kDirectory + 4 + 1 + 4;
// The tests address fields inside this 41-byte record: the name's only character is at 8 + 16 + 1
// + 1 = 26, after its length byte. The block count and the value count close the record, so they
// are reached backwards from the first entry, at kEntryA - 12 and kEntryA - 8.
constexpr size_t kChannelRecord = 8 + 16 + 1 + 2 + 1 + 1 + 4 + 8;  // texts "a", "", ""
// A 32-byte entry holds the block's offset at 0, its value count at 8, a reserved field at 12 and
// its largest time at 24.
constexpr size_t kEntryA = kChannelA + kChannelRecord;
constexpr size_t kChannelB = kEntryA + 32;
constexpr size_t kEntryB = kChannelB + kChannelRecord;
constexpr size_t kDirectoryCrc = kEntryB + 32;
constexpr size_t kFileSize = kDirectoryCrc + 4;

// Copies bytes because fields can be unaligned: kChannelB is 362, no multiple of 8. T sets the
// width written, so callers name it instead of letting a literal become an int. Nothing checks the
// range; `at` plus the size of T must lie within `bytes`.
template <typename T>
void Put(Bytes& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void Crc(Bytes& bytes, size_t from, size_t length, size_t at) {
  Put<uint32_t>(bytes, at, static_cast<uint32_t>(crc32(0, bytes.data() + from, static_cast<uInt>(length))));
}
void HeaderCrc(Bytes& bytes) { Crc(bytes, 0, 124, 124); }
void DirectoryCrc(Bytes& bytes) { Crc(bytes, kDirectory, kDirectoryCrc - kDirectory, kDirectoryCrc); }
// The checksum sits at 36 between the two ranges it covers, so they are joined without it: for 3
// values 36 + 39 = 75 bytes. Padding stays outside, which is why the padding case needs no new
// checksum and has a code of its own. `count` must match the values stored.
void BlockCrc(Bytes& bytes, size_t block, uint32_t count) {
  Bytes covered(bytes.begin() + block, bytes.begin() + block + 36);
  covered.insert(covered.end(), bytes.begin() + block + 40, bytes.begin() + block + 40 + 13 * count);
  Put<uint32_t>(bytes, block + 36, static_cast<uint32_t>(crc32(0, covered.data(), static_cast<uInt>(covered.size()))));
}

class MemFileDamage : public ::testing::Test {
protected:
  // WriteFile acquires and releases handle 2 itself, so the test can take that handle only
  // afterwards. A size other than 439 stops the test here, before the fixed offsets could hit the
  // wrong fields.
  void SetUp() override {
    good_ = dir_.Path("good.dwk");
    ASSERT_TRUE(WriteFile(good_, {Plan(1, "a", {{1, 45000.1, 1}, {2, 45000.2, 1}, {3, 45000.3, 1}}),
                                  Plan(2, "b", {{4, 45000.4, 1}, {5, 45000.5, 1}})}));
    bytes_ = FileBytes(good_);
    ASSERT_EQ(bytes_.size(), kFileSize) << "the fixture's layout";
    ASSERT_EQ(MemFileAcquireHandle(2), 1);
  }
  void TearDown() override { MemFileReleaseHandle(2); }
  int32_t Open(const std::string& path) { return MemFileOpen(2, path.c_str(), &count_, &start_, &end_); }

  TestSupport::TempDir dir_;
  std::string good_;
  Bytes bytes_;
  int32_t count_ = 0;
  double start_ = 0, end_ = 0;
};

TEST_F(MemFileDamage, EachCauseAnswersItsCode) {
  const double nan = std::nan("");
  struct Case {
    const char* why;
    int32_t code;
    std::function<void(Bytes&)> damage;
  };
  // Entries that call a CRC helper reseal what they changed, so that a later check has to answer.
  // The others expect a checksum code, or a check that comes earlier or looks elsewhere: "major 0,
  // CRC left" wants 7, not 8, because the version is judged before the header's checksum. In the
  // gap case block B shrinks to one value and would end at 208 + 56 = 264, short of 280; entry,
  // channel and header counts are lowered together, or 18 could answer instead.
  const Case cases[] = {
      {"empty", 5, [](Bytes& b) { b.clear(); }},
      {"one byte", 5, [](Bytes& b) { b.resize(1); }},
      {"cut at 127", 5, [](Bytes& b) { b.resize(127); }},
      {"bad magic", 6, [](Bytes& b) { b[1] ^= 0x20; }},
      {"major 2", 7, [](Bytes& b) { Put<uint16_t>(b, 8, 2); HeaderCrc(b); }},
      {"major 0, CRC left", 7, [](Bytes& b) { Put<uint16_t>(b, 8, 0); }},
      {"minor 9 is read", 0, [](Bytes& b) { Put<uint16_t>(b, 10, 9); HeaderCrc(b); }},
      {"header CRC", 8, [](Bytes& b) { b[124] ^= 1; }},
      {"header field under the CRC", 8, [](Bytes& b) { b[60] ^= 1; }},
      {"header size 64", 9, [](Bytes& b) { Put<uint32_t>(b, 12, 64); HeaderCrc(b); }},
      {"reserved header byte", 9, [](Bytes& b) { b[100] = 1; HeaderCrc(b); }},
      {"length + 1", 10, [](Bytes& b) { b.push_back(0); }},
      {"length - 1", 10, [](Bytes& b) { b.pop_back(); }},
      {"start NaN", 17, [nan](Bytes& b) { Put<double>(b, 24, nan); HeaderCrc(b); }},
      {"end infinite", 17, [](Bytes& b) { Put<double>(b, 32, INFINITY); HeaderCrc(b); }},
      {"directory offset wrapping", 12,
       [](Bytes& b) { Put<uint64_t>(b, 40, ~uint64_t{7}); HeaderCrc(b); }},
      {"directory length wrapping", 12,
       [](Bytes& b) { Put<uint64_t>(b, 48, ~uint64_t{0} - 100); HeaderCrc(b); }},
      {"directory offset unaligned", 12, [](Bytes& b) { Put<uint64_t>(b, 40, 284); Put<uint64_t>(b, 48, kFileSize - 284); HeaderCrc(b); }},
      {"directory before the blocks' end", 12, [](Bytes& b) { Put<uint64_t>(b, 40, 120); Put<uint64_t>(b, 48, kFileSize - 120); HeaderCrc(b); }},
      {"directory CRC", 13, [](Bytes& b) { b[kDirectoryCrc] ^= 1; }},
      {"directory byte", 13, [](Bytes& b) { b[kChannelA + 9] ^= 1; }},
      {"2^31 channels", 14, [](Bytes& b) { Put<uint32_t>(b, 56, 1u << 31); HeaderCrc(b); }},
      {"one channel more than written", 14, [](Bytes& b) { Put<uint32_t>(b, 56, 3); HeaderCrc(b); }},
      {"one channel less than written", 14, [](Bytes& b) { Put<uint32_t>(b, 56, 1); HeaderCrc(b); }},
      {"block count past the directory", 14,
       [](Bytes& b) { Put<uint32_t>(b, kEntryA - 12, 1000); DirectoryCrc(b); }},
      {"entry reserved", 14, [](Bytes& b) { Put<uint32_t>(b, kEntryA + 12, 1); DirectoryCrc(b); }},
      {"zero byte in a name", 15, [](Bytes& b) { b[kChannelA + 26] = 0; DirectoryCrc(b); }},
      {"block of 0 values", 16, [](Bytes& b) { Put<uint32_t>(b, kEntryA + 8, 0); DirectoryCrc(b); }},
      {"block of 70,000 values", 16, [](Bytes& b) { Put<uint32_t>(b, kEntryA + 8, 70000); DirectoryCrc(b); }},
      {"entry time NaN", 17, [nan](Bytes& b) { Put<double>(b, kEntryB + 24, nan); DirectoryCrc(b); }},
      {"channel value count", 18, [](Bytes& b) { Put<uint64_t>(b, kEntryA - 8, 4); DirectoryCrc(b); }},
      {"header value count", 18, [](Bytes& b) { Put<uint64_t>(b, 64, 6); HeaderCrc(b); }},
      {"header block count", 18, [](Bytes& b) { Put<uint32_t>(b, 60, 3); HeaderCrc(b); }},
      {"duplicate IDs", 19, [](Bytes& b) { Put<int64_t>(b, kChannelB, 1); DirectoryCrc(b); }},
      {"overlapping blocks", 20, [](Bytes& b) { Put<uint64_t>(b, kEntryB, kBlockA + 8); DirectoryCrc(b); }},
      {"wrapping block offset", 20, [](Bytes& b) { Put<uint64_t>(b, kEntryB, ~uint64_t{7}); DirectoryCrc(b); }},
      {"a gap before the directory", 20, [](Bytes& b) { Put<uint32_t>(b, kEntryB + 8, 1); Put<uint64_t>(b, kEntryB - 8, 1); Put<uint64_t>(b, 64, 4); DirectoryCrc(b); HeaderCrc(b); }},
      {"block head count", 21, [](Bytes& b) { Put<uint32_t>(b, kBlockA + 4, 2); }},
      {"block head channel", 21, [](Bytes& b) { Put<int64_t>(b, kBlockB + 8, 1); }},
      {"block value", 22, [](Bytes& b) { b[kBlockB + 40 + 16] ^= 1; }},
      {"block state", 22, [](Bytes& b) { b[kBlockA + 40 + 36] ^= 1; }},
      {"block padding", 23, [](Bytes& b) { b[kBlockA + 79] = 1; }},
      {"NaN time", 17, [nan](Bytes& b) { Put<double>(b, kBlockA + 48, nan); BlockCrc(b, kBlockA, 3); }},
      {"largest time not in the block", 24, [](Bytes& b) {
         // The block's head and its directory entry get the same false maximum and both checksums
         // are renewed, so only the stored times, at most 45000.5, contradict it.
         Put<double>(b, kBlockB + 24, 45001.0);
         BlockCrc(b, kBlockB, 2);
         Put<double>(b, kEntryB + 24, 45001.0);
         DirectoryCrc(b);
       }},
  };
  for (const Case& c : cases) {
    Bytes damaged = bytes_;
    c.damage(damaged);
    const std::string path = dir_.Path("bad.dwk");
    PutBytes(path, damaged);
    EXPECT_EQ(Open(path), c.code) << c.why;
    // The same handle and path serve the next case, so the file is closed first; closing must
    // answer 1 after a refused open too.
    EXPECT_EQ(MemFileClose(2), 1);
  }
  EXPECT_EQ(Open(dir_.Path("missing.dwk")), 3);
  EXPECT_EQ(Open(""), 3);
  EXPECT_EQ(Open(dir_.Root()), 3) << "a folder";
  // A FIFO without a writer is refused at once, not waited on.
  ASSERT_EQ(mkfifo(dir_.Path("fifo.dwk").c_str(), 0600), 0);
  EXPECT_EQ(Open(dir_.Path("fifo.dwk")), 3) << "a FIFO";
  EXPECT_EQ(Open("/dev/null"), 3) << "a device";
  ASSERT_EQ(Open(good_), 0) << "a refused open leaves the handle ready";
  EXPECT_EQ(count_, 2);
}

TEST_F(MemFileDamage, ABlockChangedAfterTheOpenFailsItsRead) {
  ASSERT_EQ(Open(good_), 0);
  int32_t last = -1;
  EXPECT_EQ(ReadChannel(2, 1, 0, &last).size(), 3u);
  Bytes changed = bytes_;
  changed[kBlockB + 40 + 16] ^= 1;  // a value of channel 2, rewritten in place
  {
    // Opening for both input and output keeps the existing content, where output alone would
    // truncate the file. The scope ends before the read so that the byte is flushed.
    std::fstream out(good_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(kBlockB + 40 + 16);
    out.put(static_cast<char>(changed[kBlockB + 40 + 16]));
  }
  EXPECT_EQ(ReadChannel(2, 2, 0, &last).size(), 0u);
  EXPECT_EQ(last, 22);
  // Channel 1's block is read again as well, and is still whole.
  EXPECT_EQ(ReadChannel(2, 1, 0, &last).size(), 3u);
  // The file now ends where block B began, so reading it finds no bytes at all and answers 4
  // instead of the checksum's 22.
  ASSERT_EQ(truncate(good_.c_str(), kBlockB), 0);
  EXPECT_EQ(ReadChannel(2, 2, 0, &last).size(), 0u);
  EXPECT_EQ(last, 4) << "the file became shorter";
}

}  // namespace
