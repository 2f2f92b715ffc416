// LZO blocks made by Debian's python3-lzo (tests/oracles/hdbpack.py) unpack
// here; broken blocks are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Streams/LzoBlock.h"
#include "Common/Streams/ZipStream.h"
#include "support/HexText.h"
#include "support/MemoryBytes.h"
#include "support/Oracle.h"

namespace {

using Common::TPMemoryStream;
using TestSupport::BytesOf;
using TestSupport::RandomBytes;
using TestSupport::StreamOf;

// Bytes travel as hex in both directions so that zeros and line ends survive the text pipe.
// Without any output line the answer is an empty string, because front() of an empty vector is
// undefined.
std::string PythonBlock(const std::string& data) {
  const TestSupport::OracleResult result =
      TestSupport::RunOracle("hdbpack.py", {"lzo"}, TestSupport::HexOfBytes(data.data(), data.size()) + "\n");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  return lines.empty() ? std::string() : TestSupport::BytesFromHex(lines.front());
}

struct Payload {
  const char* why;
  std::string data;
};

// The order matters: the test of broken blocks takes the value text by its index 1.
std::vector<Payload> Payloads() {
  std::string values;
  for (int i = 0; i < 2000; ++i) values += "t=" + std::to_string(1000 + i) + ";v=" + std::to_string(i % 17) + ";";
  return {
      {"one byte", "x"},
      {"value text", values},
      {"100 KB of zeros", std::string(100000, '\0')},
      {"random bytes", RandomBytes(5000, 3)},
  };
}

TEST(LzoBlock, BlocksOfPythonLzoUnpackBehindOtherBytes) {
  const std::string before = "frame header and block header bytes";
  for (const Payload& p : Payloads()) {
    const std::string block = PythonBlock(p.data);
    // With bytes on both sides of the block, the reader has to go by the offset and size it is
    // given, not by the ends of the source.
    const auto source = StreamOf(before + block + "trailing bytes");
    TPMemoryStream target;
    ASSERT_TRUE(Common::ReadLzoBlock(*source, target, static_cast<int64_t>(before.size()),
                                     static_cast<int64_t>(block.size())))
        << p.why;
    EXPECT_EQ(BytesOf(target), p.data) << p.why;
  }
}

TEST(LzoBlock, BrokenBlocksAreRefusedAndLeaveTheTargetEmpty) {
  const std::string data = Payloads()[1].data;
  const std::string block = PythonBlock(data);
  // A block starts with its unpacked length in four bytes; this copy changes them and leaves the
  // packed data intact, so length and data disagree.
  auto withLength = [&](uint32_t length) {
    std::string changed = block;
    std::memcpy(changed.data(), &length, 4);
    return changed;
  };
  const auto size = static_cast<uint32_t>(data.size());
  struct Case {
    const char* why;
    std::string block;
    int64_t blockSize;
  };
  // A blockSize of -1 stands for the whole block. The last three cases keep a correct length and
  // give a wrong block size instead: three bytes too few, the four length bytes with no data
  // behind them, and one byte more than the source has.
  const Case cases[] = {
      {"announced one byte more", withLength(size + 1), -1},
      {"announced one byte less", withLength(size - 1), -1},
      {"announced above 64 MiB", withLength(Common::kMaxUnpackedLength + 1), -1},
      {"cut short", block, static_cast<int64_t>(block.size()) - 3},
      {"only the length", block, 4},
      {"longer than the source", block, static_cast<int64_t>(block.size()) + 1},
  };
  for (const Case& c : cases) {
    const auto source = StreamOf(c.block);
    TPMemoryStream target;
    // The target starts with old bytes, so a size of 0 afterwards proves that the refusal cleared
    // it.
    target.Write("left over", 9);
    const int64_t blockSize = c.blockSize < 0 ? source->Size() : c.blockSize;
    EXPECT_FALSE(Common::ReadLzoBlock(*source, target, 0, blockSize)) << c.why;
    EXPECT_EQ(target.Size(), 0) << c.why;
  }
}

}  // namespace
