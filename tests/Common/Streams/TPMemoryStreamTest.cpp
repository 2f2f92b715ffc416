/*
 * Checks a stream whose content lives in one piece of memory that changes kind with its size: a
 * small block, a cached buffer of 64 KiB, 512 KiB or 4 MiB, or a large block beyond that. The
 * tests follow content, position and capacity through growing, shrinking, copying, formatting and
 * enciphering. Buffers and counters belong to a registry shared by the process, so tests either
 * compare differences or release the registry first. A test that replaces the system's virtual
 * memory must put it back before its own object dies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/Memory/TPBigMemBlock.h"
#include "Common/Streams/CrypUtils.h"
#include "Common/Streams/TPCachedFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "support/TempDir.h"

namespace {

using Common::EStreamError;
using Common::MemStreamState;
using Common::StreamPrintf;
using Common::TPMemoryStream;
using Common::TPMemStreamState;

constexpr int64_t k64K = 65536;
constexpr int64_t k512K = 524288;
constexpr int64_t k4M = 4194304;
// FileUtils' open mode: read, others may read.
constexpr uint16_t kReadShareRead = 0x20;

std::vector<uint8_t> Pattern(int64_t size, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The term i / 256 shifts each run of 256 bytes, so content moved by such a run shows; another
  // seed gives content that differs in every byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 256 + seed);
  return bytes;
}

std::string Content(const TPMemoryStream& stream) {
  // The length is passed explicitly because content may hold zeros, at which a plain C string
  // would stop.
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Writes from the current position, so the stream must be empty and at 0 for the content to match
// exactly.
void Fill(TPMemoryStream& stream, const std::string& content, int64_t position) {
  stream.Write(content.data(), static_cast<int64_t>(content.size()));
  stream.SetPosition(position);
}

// The caller makes sure that the stream and the vector both hold at least count bytes.
bool StartsWith(const TPMemoryStream& stream, const std::vector<uint8_t>& bytes, int64_t count) {
  return std::memcmp(stream.Memory(), bytes.data(), static_cast<size_t>(count)) == 0;
}

TEST(MemoryStream, WritesGrowTheCapacityInItsSteps) {
  struct Step {
    int64_t end;  // the write reaches this size
    int64_t capacity;
    const char* why;
  };
  // Up to 4 MiB the next fixed capacity is taken. Beyond it half of the request is added:
  // 4,194,305 + 2,097,152 = 6,291,457, and one byte past that 6,291,458 + 3,145,729 = 9,437,187.
  const Step steps[] = {
      {1, 2044, "the first byte takes a block of the 2,044-byte class"},
      {2044, 2044, "the block is full"},
      {2045, k64K, "one byte more moves into a 64 KiB buffer"},
      {k64K + 1, k512K, "then 512 KiB"},
      {k512K + 1, k4M, "then 4 MiB"},
      {k4M + 1, 6291457, "above 4 MiB the request plus half of it"},
      {6291458, 9437187, "and again by half of the request"},
  };
  const std::vector<uint8_t> data = Pattern(9437187);
  TPMemoryStream stream;
  for (const Step& step : steps) {
    // Each step writes only what is missing up to its end, so the stream grows by appending and
    // the earlier bytes have to survive the move.
    const int64_t count = step.end - stream.Size();
    EXPECT_EQ(stream.Write(data.data() + stream.Size(), count), count) << step.why;
    EXPECT_EQ(stream.Capacity(), step.capacity) << step.why;
    EXPECT_EQ(stream.Size(), step.end) << step.why;
    EXPECT_TRUE(StartsWith(stream, data, step.end)) << step.why;
  }
}

TEST(MemoryStream, SetSizeTakesTheCapacityItAsksFor) {
  struct Step {
    int64_t size;
    int64_t capacity;
    uint32_t largeBlocks;  // large blocks taken so far
    const char* why;
  };
  // The first request meets an empty stream and is taken as it is. The second finds memory already
  // held, so it becomes 6,000,000 + 3,000,000. Since that resizes the same block, the count of
  // large blocks stays at 1, and shrinking does not lower it.
  const Step steps[] = {
      {5000000, 5000000, 1, "an empty stream takes exactly the request above 4 MiB"},
      {6000000, 9000000, 1, "holding memory, the request grows by half and the block is resized"},
      {3000000, k4M, 1, "shrinking moves into a 4 MiB buffer"},
      {100, 2044, 1, "and into a block"},
      {0, 0, 1, "size 0 gives the memory back"},
  };
  const std::vector<uint8_t> data = Pattern(100);
  const uint32_t largeBefore = MemStreamState().global;
  TPMemoryStream stream;
  for (const Step& step : steps) {
    stream.SetSize(step.size);
    // The bytes are written once and then have to follow through the growth and both moves into
    // smaller memory.
    if (stream.Size() == 5000000) stream.Write(data.data(), 100);
    EXPECT_EQ(stream.Capacity(), step.capacity) << step.why;
    EXPECT_EQ(stream.Size(), step.size) << step.why;
    // The counter covers the whole process, so only the rise since the start of this test is
    // compared.
    EXPECT_EQ(MemStreamState().global - largeBefore, step.largeBlocks) << step.why;
    if (step.size >= 100) {
      EXPECT_TRUE(StartsWith(stream, data, 100)) << step.why;
    }
  }
  // The maximum may already have been higher through other streams, hence at least and not equal.
  EXPECT_GE(MemStreamState().maxSize, 9000000);
}

TEST(MemoryStream, NewlyCoveredBytesAreZero) {
  struct Case {
    const char* why;
    void (*grow)(TPMemoryStream&);
    int64_t size;
  };
  // The three ways of growing each take a stream from 3 bytes to 65,536 and leave a gap that
  // nothing was written to.
  const Case cases[] = {
      {"SetSize", [](TPMemoryStream& s) { s.SetSize(k64K); }, k64K},
      {"a write after a seek past the end",
       [](TPMemoryStream& s) {
         s.Seek(k64K - 1, Common::soBeginning);
         s.Write("x", 1);
       },
       k64K},
      {"StreamPrintf past the end",
       [](TPMemoryStream& s) {
         s.SetPosition(k64K - 1);
         StreamPrintf(s, "x");
       },
       k64K},
  };
  for (const Case& c : cases) {
    // The cached buffer comes back full of the previous stream's bytes.
    auto used = std::make_unique<TPMemoryStream>();
    const std::vector<uint8_t> dirt(k64K, 0xAB);
    used->Write(dirt.data(), k64K);
    used.reset();
    TPMemoryStream stream;
    stream.Write("abc", 3);
    c.grow(stream);
    ASSERT_EQ(stream.Size(), c.size) << c.why;
    EXPECT_EQ(Content(stream).substr(0, 3), "abc") << c.why;
    int64_t nonZero = 0;
    // The last byte is left out because two of the cases write their x there.
    for (int64_t i = 3; i < c.size - 1; ++i) nonZero += stream.Memory()[i] != 0;
    EXPECT_EQ(nonZero, 0) << c.why;
  }
}

TEST(MemoryStream, WriteFromGivesWhatWriteGives) {
  // Each case: the content before, the position, the count taken from the 64-byte buffer.
  struct Case {
    const char* why;
    int64_t before;
    int64_t position;
    int64_t count;
  };
  // In the case near the capacity, 20 bytes fit into the remaining 30 but all 64 of the buffer
  // would not, so copying the whole buffer there would run past the stream's memory.
  const Case cases[] = {
      {"at the end of an empty stream", 0, 0, 9},
      {"at the end with room", 100, 100, 17},
      {"in the middle: the bytes after stay", 100, 40, 17},
      {"at the end, the capacity ending inside the buffer", TPMemoryStream::kBlockCapacity - 30,
       TPMemoryStream::kBlockCapacity - 30, 20},
      {"the whole buffer", 5, 5, 64},
      {"nothing", 5, 5, 0},
  };
  // The source has its full 64 bytes whatever the count, because WriteFrom may copy bytes beyond
  // the count. The values run from 0xC0 to 0xFF, none of them zero, so a spare byte that stays
  // visible is noticed.
  uint8_t buffer[64];
  for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(0xC0 + i);
  const std::vector<uint8_t> content = Pattern(TPMemoryStream::kBlockCapacity);
  for (const Case& c : cases) {
    TPMemoryStream ours, plain;
    // Both streams start out identical, which makes Write the measure for content and position.
    for (TPMemoryStream* stream : {&ours, &plain}) {
      stream->Write(content.data(), c.before);
      stream->SetPosition(c.position);
    }
    EXPECT_EQ(ours.WriteFrom(buffer, c.count), c.count) << c.why;
    plain.Write(buffer, c.count);
    EXPECT_EQ(Content(ours), Content(plain)) << c.why;
    EXPECT_EQ(ours.Position(), plain.Position()) << c.why;
    // Growing the size later covers the spare bytes copied beyond the end with zeros.
    ours.SetSize(ours.Size() + 64);
    plain.SetSize(plain.Size() + 64);
    EXPECT_EQ(Content(ours), Content(plain)) << c.why;
  }
}

TEST(MemoryStream, FloorTakesIts4MiBBufferAtOnceAndKeepsItWhenCleared) {
  TPMemoryStream stream;
  stream.SetMinCapacity(k4M);
  EXPECT_EQ(stream.Capacity(), k4M);
  const uint8_t* memory = stream.Memory();
  stream.Write("data", 4);
  stream.Clear();
  EXPECT_EQ(stream.Capacity(), k4M);
  // The same address shows that the buffer was kept, not handed back and fetched again.
  EXPECT_EQ(stream.Memory(), memory);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  // Without the floor, a size of 10 would move the content into a small block.
  stream.SetSize(10);
  EXPECT_EQ(stream.Capacity(), k4M);
  EXPECT_EQ(stream.Memory(), memory);
}

TEST(MemoryStream, CachedBuffersAreReusedWholeAndCountedOnceFresh) {
  for (const int64_t size : {k64K, k512K, k4M}) {
    const TPMemStreamState before = MemStreamState();
    auto first = std::make_unique<TPMemoryStream>();
    first->SetSize(size);
    const uint8_t* buffer = first->Memory();
    // Destroying the stream puts its buffer into the cache, from where the next stream of that
    // size has to take it.
    first.reset();
    const TPMemStreamState between = MemStreamState();

    TPMemoryStream second;
    // The seed gives this content its own bytes, so what is compared cannot be left over from an
    // earlier pass.
    const std::vector<uint8_t> data = Pattern(size, 7);
    second.Write(data.data(), size);
    EXPECT_EQ(second.Memory(), buffer) << size;
    EXPECT_TRUE(StartsWith(second, data, size)) << size;
    const TPMemStreamState after = MemStreamState();
    // Neither a buffer count nor the fresh bytes may rise, since reuse takes nothing new from the
    // system.
    EXPECT_EQ(after.small + after.big + after.huge, between.small + between.big + between.huge) << size;
    EXPECT_EQ(after.freshBytes, between.freshBytes) << size;
    // Capacity is counted for live streams only: the first one is gone and the second holds
    // exactly one buffer.
    EXPECT_EQ(after.capacityBytes - before.capacityBytes, size) << size;
  }
}

class RefusingMemory : public Platform::TPVirtualMemory {
 public:
  // A null address is the answer of a system without memory to give.
  void* Reserve(size_t) override { return nullptr; }
};

TEST(MemoryStream, GrowthWithoutMemoryThrowsAndKeepsTheStream) {
  // The cache is emptied first; a buffer left in it would serve the growth without asking for
  // memory.
  Common::ReleaseMemStreamRegistry();
  RefusingMemory refusing;
  Common::SetMemStreamVirtualMemory(refusing);
  TPMemoryStream stream;
  // Five bytes fit into a small block, which is had even while Reserve refuses.
  stream.Write("hello", 5);
  const std::vector<uint8_t> more(3000, 1);
  try {
    stream.Write(more.data(), 3000);
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& error) {
    EXPECT_STREQ(error.what(), "TPMemoryStream: Out of Memory");
  }
  EXPECT_THROW(stream.SetMinCapacity(k512K), EStreamError);
  // The real memory returns before the object that refuses goes out of scope. The stream must then
  // be as it was before the failed calls, and able to grow: 5 + 3,000 bytes take a 64 KiB buffer.
  Common::SetMemStreamVirtualMemory(Platform::TPVirtualMemory::System());
  EXPECT_EQ(stream.Capacity(), 2044);
  EXPECT_EQ(Content(stream), "hello");
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_EQ(stream.Write(more.data(), 3000), 3000);
  EXPECT_EQ(stream.Capacity(), k64K);
}

class CountingMemory : public Platform::TPVirtualMemory {
 public:
  // Both overrides count the call and pass it on, so the memory still behaves as usual.
  void Reset(void* address, size_t bytes) override {
    ++resets;
    TPVirtualMemory::Reset(address, bytes);
  }
  void Decommit(void* address, size_t bytes) override {
    ++decommits;
    TPVirtualMemory::Decommit(address, bytes);
  }
  int resets = 0;
  int decommits = 0;
};

// Streams of `size` bytes, all alive at once so that each holds its own buffer.
std::vector<std::unique_ptr<TPMemoryStream>> StreamsOf(int64_t size, uint32_t count) {
  // If one stream died before the next was made, the next would take over its buffer and the count
  // of buffers would stay at one.
  std::vector<std::unique_ptr<TPMemoryStream>> streams;
  for (uint32_t i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<TPMemoryStream>());
    streams.back()->SetSize(size);
  }
  return streams;
}

TEST(MemoryStream, OnlyBigBuffersBeyondTheKeptOnesLetTheirPagesGo) {
  Common::ReleaseMemStreamRegistry();
  CountingMemory counting;
  Common::SetMemStreamVirtualMemory(counting);
  const uint32_t kept = TPMemoryStream::kKeptBigBuffers;
  auto big = StreamsOf(k512K, kept + 2);
  // The vector gives its buffers back from first to last. The first kept ones stay whole, with
  // this one the latest of them, and the two after it let their pages go.
  const uint8_t* lastGivenBack = big[kept - 1]->Memory();
  big.clear();
  EXPECT_EQ(counting.resets, 2);
  // Taken back newest kept first; the buffers that let their pages go still serve.
  auto again = StreamsOf(k512K, kept + 2);
  EXPECT_EQ(again.front()->Memory(), lastGivenBack);
  // Nothing new was made: the two buffers without pages were handed out again along with the kept
  // ones.
  EXPECT_EQ(MemStreamState().big, kept + 2);
  again.clear();
  // Giving all of them back again lets go of two more, 2 + 2.
  EXPECT_EQ(counting.resets, 4);

  auto huge = StreamsOf(k4M, 1);
  huge.clear();
  // A 4 MiB buffer gives up its memory on the first return, by Decommit and not by Reset.
  EXPECT_EQ(counting.decommits, 1);
  Common::SetMemStreamVirtualMemory(Platform::TPVirtualMemory::System());
  // Releasing the registry leaves no buffer from this test in the cache for later ones.
  Common::ReleaseMemStreamRegistry();
}

TEST(MemoryStream, ReadsSeeksAndWritesAsAStream) {
  TPMemoryStream stream;
  Fill(stream, "0123456789", 0);
  struct Case {
    int64_t offset;
    int origin;
    int64_t position;
    std::string read4;  // what a read of 4 bytes then gives
  };
  // The cases build on each other, since the position carries over. The first read ends at 6, so
  // one step on gives 7, where three bytes remain.
  const Case cases[] = {
      {2, Common::soBeginning, 2, "2345"},
      {1, Common::soCurrent, 7, "789"},  // from 6 after the read above; short at the end
      {-3, Common::soEnd, 7, "789"},
      {5, Common::soEnd, 15, ""},         // beyond the end nothing is read
      {-1, Common::soBeginning, -1, ""},  // below 0 neither
      {4, 7, -1, ""},                     // an unknown origin leaves the position
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.position) << c.offset << "/" << c.origin;
    char buffer[4];
    const int64_t read = stream.Read(buffer, 4);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(read)), c.read4) << c.offset << "/" << c.origin;
  }
  // A negative position refuses writes as well, and the size stays.
  EXPECT_EQ(stream.Write("x", 1), 0);  // at -1
  EXPECT_EQ(stream.Size(), 10);
  stream.SetSize(4);
  EXPECT_EQ(Content(stream), "0123");
  // Cutting moves a position only when it lies beyond the new end, so -1 stays as it is.
  EXPECT_EQ(stream.Position(), -1);
  stream.SetPosition(9);
  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2);  // a position beyond the new end moves to it
}

// A stream that is no memory stream and gives at most `limit` bytes per read.
class TextStream : public Common::TPStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // A position past the end makes the remainder negative, and it is raised to 0: with two
    // characters and position 5, min(4, -3) is -3 and nothing is read.
    const int64_t n = std::max<int64_t>(0, std::min(count, Size() - position_));
    std::memcpy(buffer, text_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, int origin) override {
    return position_ = Common::SeekTarget(position_, Size(), offset, origin);
  }
  int64_t Size() const override { return static_cast<int64_t>(text_.size()); }
  int64_t Position() const { return position_; }

 private:
  std::string text_;
  int64_t position_ = 0;
};

// Fills a stream whose memory already holds other bytes beyond the content
// (a longer text cut back), so that a test sees those bytes should they show.
void FillOverStaleBytes(TPMemoryStream& stream, const std::string& content, int64_t position) {
  stream.SetMinCapacity(TPMemoryStream::kBlockCapacity);  // cutting back keeps the memory
  const std::string stale(64, 'S');
  stream.Write(stale.data(), static_cast<int64_t>(stale.size()));
  // The position, 64 after the write, moves to the new end 0, so Fill writes over the start of the
  // stale bytes.
  stream.SetSize(0);
  Fill(stream, content, position);
}

TEST(MemoryStream, CopyFromStream) {
  struct Case {
    const char* why;
    std::string target;
    int64_t targetPosition;
    std::string source;
    int64_t sourcePosition;
    int64_t count;
    int64_t copied;
    std::string result;  // the whole content afterwards: its length is the size
    int64_t sourceEnd;   // the source's position afterwards
  };
  using namespace std::string_literals;
  // The size is raised by the count before it is known how much the source gives. With eight
  // bytes, position 2 and count 10 it becomes 12: the source's two bytes replace 2 and 3, bytes 4
  // to 7 stay, and 8 to 11 are zeros, not the stale letters.
  const Case cases[] = {
      {"count 0 copies the whole source from its start", "", 0, "abcdef", 3, 0, 6, "abcdef", 6},
      {"a count within the source copies that many bytes", "", 0, "abcdef", 1, 3, 3, "bcd", 4},
      {"a source shorter than the count gives what it has left; the size stays raised by the count and the "
       "rest reads as zero",
       "", 0, "abcdef", 2, 10, 4, "cdef\0\0\0\0\0\0"s, 6},
      {"inside the content the bytes are replaced", "01234567", 2, "xyz", 0, 3, 3, "01xyz567", 3},
      {"inside the content a short source leaves the content it does not reach", "01234567", 2, "xyz", 0, 4, 3,
       "01xyz567", 3},
      {"from inside the content past its end: the content stays where the source ran short, zeros beyond it",
       "01234567", 2, "ab", 0, 10, 2, "01ab4567\0\0\0\0"s, 2},
      {"past the end the gap reads as zero", "01", 4, "ab", 0, 2, 2, "01\0\0ab"s, 2},
      {"past the end with a short source the gap and the rest read as zero", "01", 4, "ab", 0, 4, 2,
       "01\0\0ab\0\0"s, 2},
      {"a source beyond its end gives nothing; the size is raised all the same", "01", 2, "ab", 5, 4, 0,
       "01\0\0\0\0"s, 5},
      {"an empty source with count 0 changes nothing", "01", 1, "", 0, 0, 0, "01", 0},
  };
  enum class Kind { Memory, Text, File };
  for (const Case& c : cases) {
    // The outcome must not depend on the kind of source, so each case runs with all three.
    for (const Kind kind : {Kind::Memory, Kind::Text, Kind::File}) {
      SCOPED_TRACE(std::string(c.why) + " from a " +
                   (kind == Kind::Memory ? "memory stream" : kind == Kind::Text ? "text stream" : "file"));
      TPMemoryStream target;
      FillOverStaleBytes(target, c.target, c.targetPosition);
      TPMemoryStream memory;
      Fill(memory, c.source, c.sourcePosition);
      TextStream text(c.source);
      text.Seek(c.sourcePosition, Common::soBeginning);
      // A file stream reads what the file has and no more: a short read.
      TestSupport::TempDir dir;
      const std::string path = dir.Path("source.bin");
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before it is opened for reading.
      std::ofstream(path, std::ios::binary) << c.source;
      Common::TPCachedFileStream file(path, kReadShareRead);
      ASSERT_TRUE(file.IsOpen());
      file.Seek(c.sourcePosition, Common::soBeginning);
      Common::TPStream* source = kind == Kind::Memory ? static_cast<Common::TPStream*>(&memory)
                                 : kind == Kind::Text ? static_cast<Common::TPStream*>(&text)
                                                      : &file;
      EXPECT_EQ(target.CopyFromStream(source, c.count), c.copied);
      EXPECT_EQ(Content(target), c.result);
      // Only bytes received move the position, even where the size was raised by more.
      EXPECT_EQ(target.Position(), c.targetPosition + c.copied);
      EXPECT_EQ(source->Seek(0, Common::soCurrent), c.sourceEnd);
    }
  }
  TPMemoryStream stream;
  Fill(stream, "abc", 0);
  // Without a source, or with the stream as its own source, nothing is copied and the content
  // stays.
  EXPECT_EQ(stream.CopyFromStream(nullptr, 3), 0);
  EXPECT_EQ(stream.CopyFromStream(&stream, 3), 0);
  EXPECT_EQ(Content(stream), "abc");
}

TEST(MemoryStream, StreamPrintf) {
  struct Case {
    const char* why;
    std::string content;
    int64_t position;
    std::string text;
    std::string result;
    int64_t capacity;  // 0: not checked
  };
  const std::string full(2040, '.');
  const std::string long3000(3000, 'L');
  // The room needed is the text plus its NUL. In the full stream 2,040 + 4 fills 2,044 exactly,
  // the NUL is the 2,045th byte, and the capacity goes to 64 KiB. A text that ends inside the
  // content leaves no NUL there, so the 3 behind abc survives.
  const Case cases[] = {
      {"at the start of a 10-byte stream three bytes are replaced", "0123456789", 0, "abc", "abc3456789", 2044},
      {"at the end the text is appended", "0123", 4, "abc", "0123abc", 2044},
      {"inside, a text reaching past the end extends the size", "0123456789", 8, "abcd", "01234567abcd", 2044},
      {"a text longer than the room grows the capacity", "", 0, long3000, long3000, k64K},
      {"the NUL behind an appended text must fit as well", full, 2040, "abcd", full + "abcd", k64K},
      {"an empty text at a full capacity ends", full + "abcd", 2044, "", full + "abcd", k64K},
      {"beyond the end the gap reads as zero", "01", 4, "ab", std::string("01\0\0ab", 6), 2044},
  };
  for (const Case& c : cases) {
    TPMemoryStream stream;
    Fill(stream, c.content, c.position);
    StreamPrintf(stream, "%s", c.text.c_str());
    EXPECT_EQ(Content(stream), c.result) << c.why;
    EXPECT_EQ(stream.Position(), c.position + static_cast<int64_t>(c.text.size())) << c.why;
    if (c.capacity) {
      EXPECT_EQ(stream.Capacity(), c.capacity) << c.why;
    }
    // Behind an appended text stands a NUL that the size does not count, so the memory can be read
    // as a C string. The size is compared with the capacity first, so that reading one byte past
    // the end stays within the memory.
    if (c.position >= static_cast<int64_t>(c.content.size())) {
      ASSERT_LT(stream.Size(), stream.Capacity()) << c.why;
      EXPECT_EQ(stream.Memory()[stream.Size()], 0) << c.why;
    }
  }
  TPMemoryStream stream;
  StreamPrintf(stream, "%d-%s-%.2f", 42, "x", 1.5);
  EXPECT_EQ(Content(stream), "42-x-1.50");
}

TEST(MemoryStream, CipherRoundTripMatchesTheStringStream) {
  const std::string settings = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Settings/>\r\n";
  constexpr int64_t kCode = 0x1122334455667788;
  constexpr int64_t kTime = 1'400'000'000'000'000'000;
  // With key, code and time equal, both kinds of stream must give the same bytes, so either can
  // open what the other made.
  TPStringCipherStream reference(settings);
  ASSERT_TRUE(CipherStream(&reference, kCode, kTime));

  TPMemoryStream stream;
  // Position 5 shows that the whole content is enciphered, not just the part from the position on.
  Fill(stream, settings, 5);
  ASSERT_TRUE(CipherStream(&stream, kCode, kTime));
  EXPECT_EQ(Content(stream), reference.Content());
  ASSERT_TRUE(DecipherStream(&stream, kCode));
  EXPECT_EQ(Content(stream), settings);
  EXPECT_EQ(stream.Position(), 0);

  // Enciphered once more because the stream holds plain text again; the wrong code must then empty
  // it.
  ASSERT_TRUE(CipherStream(&stream, kCode, kTime));
  EXPECT_FALSE(DecipherStream(&stream, kCode + 1));
  EXPECT_EQ(stream.Size(), 0);
}

TEST(MemoryStream, CarriesTheSegmentsOfABigMemBlock) {
  const std::vector<uint8_t> samples = Pattern(70000);
  Common::TPBigMemBlock block;
  // 35,000 items of 2 bytes make up the 70,000 bytes.
  ASSERT_TRUE(block.Allocate(35000, 2, 0, samples.data()));
  TPMemoryStream stream;
  EXPECT_TRUE(block.WriteToStream(stream));
  EXPECT_EQ(stream.Size(), 70000);
  // Writing left the position at the end, where there is nothing to read.
  stream.SetPosition(0);
  Common::TPBigMemBlock read;
  EXPECT_TRUE(read.ReadFromStream(stream, 35000, 0, 2));
  EXPECT_TRUE(read.Equals(block));
  // From position 1 only 69,999 bytes are left, and the block refuses to be read incomplete.
  stream.SetPosition(1);
  EXPECT_FALSE(read.ReadFromStream(stream, 35000, 0, 2));  // one byte short
}

TEST(MemoryStream, LiveStreamsAreListedForTheReport) {
  const int64_t before = MemStreamState().capacityBytes;
  {
    TPMemoryStream small;
    TPMemoryStream big;
    small.Write("x", 1);
    big.SetSize(k512K);
    // A stream without content holds no memory and so adds nothing to the sum.
    TPMemoryStream empty;
    EXPECT_EQ(MemStreamState().capacityBytes - before, 2044 + k512K);
  }
  // With the scope left, the streams are no longer listed and their capacity is gone from the sum.
  EXPECT_EQ(MemStreamState().capacityBytes, before);
}

TEST(MemoryStream, StreamsOutliveAReleasedRegistry) {
  auto early = std::make_unique<TPMemoryStream>();
  early->SetSize(k64K);
  Common::ReleaseMemStreamRegistry();
  // The released registry no longer counts the early stream, although that stream still holds its
  // 64 KiB and can be written to.
  EXPECT_EQ(MemStreamState().capacityBytes, 0);
  early->Write("x", 1);
  early.reset();  // its buffer goes back to the system
  TPMemoryStream late;
  late.SetSize(k512K);
  // The new stream starts the counting afresh, so absolute numbers can be compared here.
  EXPECT_EQ(MemStreamState().capacityBytes, k512K);
  EXPECT_EQ(MemStreamState().big, 1u);
}

}  // namespace
