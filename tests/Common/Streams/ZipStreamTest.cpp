// Packed sections against Python's zlib (tests/oracles/hdbpack.py): ours unpack
// in Python, Python's unpack here, both sides agree on when packing is worth it,
// and the reader's limits refuse.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Streams/ZipStream.h"
#include "support/HexText.h"
#include "support/MemoryBytes.h"
#include "support/Oracle.h"

namespace {

using Common::TPMemoryStream;
using TestSupport::BytesOf;
using TestSupport::RandomBytes;
using TestSupport::StreamOf;

// Bytes in front of the section that stay as they are; the section begins at this offset.
constexpr int64_t kKeptHeader = 64;

// Bytes travel to and from the Python script as hex text, so a line end or NUL in the data cannot
// break the exchange.
std::string Hex(const std::string& bytes) { return TestSupport::HexOfBytes(bytes.data(), bytes.size()); }

// Repeats the piece past the wanted length and cuts the rest off: the 23-character channel text is
// added 179 times (4117 bytes) and cut to 4096. The piece must not be empty, or the loop never
// ends.
std::string Repeated(const std::string& piece, size_t count) {
  std::string text;
  while (text.size() < count) text += piece;
  return text.substr(0, count);
}

// The oracle's answer on one line, without its line end.
std::string Oracle(const std::vector<std::string>& args, const std::string& bytes) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("hdbpack.py", args, Hex(bytes) + "\n");
  // A failing script is recorded but does not stop the test. Without output the caller gets an
  // empty string, which then enters its comparisons.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  return lines.empty() ? std::string() : lines.front();
}

struct PackCase {
  const char* why;
  std::string tail;  // the bytes behind the kept header
  int level;
};

// The 39 and 40 byte rows sit on either side of the shortest length worth packing. The random row
// is long enough but would not shrink, so it tests the other reason for leaving data unpacked.
std::vector<PackCase> PackCases() {
  return {
      {"text of 4 KiB packs well", Repeated("channel 17 value 3.25; ", 4096), 8},
      {"39 bytes are never packed", std::string(39, 'a'), 6},
      {"40 equal bytes are worth it", std::string(40, 'a'), 6},
      {"random bytes do not get smaller", RandomBytes(3000, 7), 6},
      {"a value block of 200 KB at a low level", Repeated(RandomBytes(50, 9), 200000), 2},
  };
}

TEST(ZipStream, OurSectionsUnpackInPythonAndBothSidesPackTheSameData) {
  const std::string header = RandomBytes(kKeptHeader, 1);
  for (const PackCase& c : PackCases()) {
    auto stream = StreamOf(header + c.tail);
    const bool packed = Common::ZipStream(stream, kKeptHeader, c.level, false);
    const std::string python =
        Oracle({"zip", std::to_string(kKeptHeader), std::to_string(c.level)}, header + c.tail);
    // The script answers "unpacked" when it declines to pack. Only this decision is compared
    // directly; the packed bytes may differ as long as they unpack to the same data.
    EXPECT_EQ(packed, python != "unpacked") << c.why;
    const std::string ours = BytesOf(*stream);
    if (!packed) {
      EXPECT_EQ(ours, header + c.tail) << c.why;
      continue;
    }
    EXPECT_EQ(ours.substr(0, kKeptHeader), header) << c.why;
    // The section size is what follows the header, hence the total less 64.
    const std::string unpacked =
        Oracle({"unzip", std::to_string(kKeptHeader), std::to_string(ours.size() - kKeptHeader)}, ours);
    EXPECT_EQ(unpacked, Hex(c.tail)) << c.why;
  }
}

TEST(ZipStream, PythonSectionsUnpack) {
  const std::string header = RandomBytes(kKeptHeader, 2);
  for (const PackCase& c : PackCases()) {
    const std::string section =
        Oracle({"zip", std::to_string(kKeptHeader), std::to_string(c.level)}, header + c.tail);
    // There is no section to read when Python declines; the test above already checks that our
    // side declines too.
    if (section == "unpacked") continue;
    const auto source = StreamOf(TestSupport::BytesFromHex(section));
    TPMemoryStream target;
    // Reading starts behind the header, so the target must hold the tail alone.
    ASSERT_TRUE(Common::UnzipStream(*source, target, kKeptHeader, source->Size() - kKeptHeader)) << c.why;
    EXPECT_EQ(BytesOf(target), c.tail) << c.why;
  }
}

TEST(ZipStream, ForcePacksEvenWhatDoesNotGetSmaller) {
  const std::string data = "tiny";
  auto stream = StreamOf(data);
  // Four bytes are far below the 40 byte minimum, so only the force flag gets them packed. The
  // result has to grow, since the 4 byte length in front already equals the data and the zlib
  // stream comes on top. Offset 0 means no header is kept.
  ASSERT_TRUE(Common::ZipStream(stream, 0, 6, true));
  EXPECT_GT(stream->Size(), static_cast<int64_t>(data.size()));
  TPMemoryStream target;
  ASSERT_TRUE(Common::UnzipStream(*stream, target, 0, stream->Size()));
  EXPECT_EQ(BytesOf(target), data);
}

// A section announcing `length` whose zlib data unpacks to `actual` zero bytes.
std::string ZeroSection(uint32_t length, size_t actual) {
  const std::string zeros(actual, '\0');
  // compressBound gives the worst case to allocate; compress2 then overwrites packedSize with the
  // real size, to which the buffer is cut.
  uLongf packedSize = compressBound(actual);
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(zeros.data()),
            actual, 1);
  packed.resize(packedSize);
  std::string section(4, '\0');
  // The announced length goes in front in the machine's own byte order. It is not checked against
  // the actual size, which lets the cases below announce a wrong one.
  std::memcpy(section.data(), &length, 4);
  return section + packed;
}

TEST(ZipStream, ReaderRefusesWhatItCannotTrust) {
  constexpr uint32_t kLimit = Common::kMaxUnpackedLength;
  const std::string good = ZeroSection(100, 100);
  struct Case {
    const char* why;
    std::string source;
    int64_t offset;
    int64_t size;
    bool accepted;
  };
  // The sections announcing 101 and 99 hold the same zlib data as the good one and differ only in
  // the four length bytes, so good.size() is their size as well. A size of -1 stands for the whole
  // source.
  const Case cases[] = {
      {"a good section", good, 0, static_cast<int64_t>(good.size()), true},
      {"4 bytes are no section", good, 0, 4, false},
      {"a section running past the source", good, 0, static_cast<int64_t>(good.size()) + 1, false},
      {"a section beginning before the source", good, -1, 10, false},
      {"a section beginning past the source", good, static_cast<int64_t>(good.size()) + 1, 5, false},
      {"data shorter than announced", ZeroSection(101, 100), 0, static_cast<int64_t>(good.size()), false},
      {"data longer than announced", ZeroSection(99, 100), 0, static_cast<int64_t>(good.size()), false},
      {"the largest length", ZeroSection(kLimit, kLimit), 0, -1, true},
      {"one byte above it, though the data holds it", ZeroSection(kLimit + 1, kLimit + 1), 0, -1, false},
  };
  for (const Case& c : cases) {
    const auto source = StreamOf(c.source);
    TPMemoryStream target;
    // Old content in the target makes the size check below meaningful: a refusal must also empty
    // the target, not just leave it alone.
    target.Write("left over", 9);
    const int64_t size = c.size < 0 ? source->Size() : c.size;
    EXPECT_EQ(Common::UnzipStream(*source, target, c.offset, size), c.accepted) << c.why;
    if (!c.accepted) {
      EXPECT_EQ(target.Size(), 0) << c.why;
    }
  }
}

}  // namespace
