/*
 * Checks a cipher of two layers, both against outside tools and against its own reverse.
 * CipherStream puts content and its CRC under the time, appends the time as eight bytes and puts
 * all of that under the code, so opening a file runs from the code to the time to the content. The
 * openssl program and a Python oracle follow that path independently, while DecipherStream must
 * either give the content back or empty the stream. Key and log are process-wide state, which the
 * fixture sets and restores around each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Streams/CrypUtils.h"
#include "Common/Time/UTCTime.h"
#include "Platform/SystemClock.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace {

using TestSupport::BytesFromHex;
using TestSupport::Lines;

// The default key, written out: streams enciphered with it must stay readable.
const char* const DefaultKeyHex = "3A915C07E24BD8661FA073C92E85B45D";

struct RecordingLog : TPLog {
  void Log(int, int, long, uint32_t, const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class CipherStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalLog.store(&log_); }
  void TearDown() override {
    // The pointer goes first because log_ dies with the fixture. The key is put back because a
    // test that changes it would otherwise leave later tests in this process with files that
    // DefaultKeyHex cannot open.
    GlobalLog.store(nullptr);
    SetCipherKey(DefaultCipherKey);
  }

  static std::string Enciphered(const std::string& content, int64_t code, int64_t time) {
    TPStringCipherStream stream(content);
    // A failure is only recorded, since gtest's ASSERT cannot be used in a function that returns a
    // value; the caller gets whatever the stream then holds.
    EXPECT_TRUE(CipherStream(&stream, code, time));
    return stream.Content();
  }

  // openssl's AES-128-CBC decryption with the IV the oracle makes of `ivValue`.
  static std::string OpensslDecipher(const std::string& ciphertext, int64_t ivValue) {
    const auto iv = TestSupport::RunOracle("cipherstream.py", {"iv", std::to_string(ivValue)});
    EXPECT_EQ(iv.exitCode, 0);
    // openssl strips the padding itself and exits with an error when it is malformed, so the exit
    // code also checks the padding.
    const auto plain = TestSupport::RunProgram(
        {"openssl", "enc", "-d", "-aes-128-cbc", "-K", DefaultKeyHex, "-iv", Lines(iv.output).at(0)}, ciphertext);
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    return plain.output;
  }

  RecordingLog log_;
};

TEST_F(CipherStreamTest, OpensslAndZlibReadBothLayers) {
  struct Case {
    size_t contentSize;
    int64_t code;
    int64_t time;
    size_t expectedSize;
  };
  // Each layer pads to the next multiple of 16 and adds a whole block when the size already is
  // one. Content of 12 bytes and the CRC make 16, padded to 32; with the time 40, padded to 48.
  // For 100 bytes it goes 104, 112, 120, 128.
  const Case cases[] = {
      {0, 1, 1'400'000'000'000'000'000, 32},       // the CRC alone pads to 16, 16 + 8 to 32
      {12, 0x0102030405060708, 123'456'789, 48},   // 12 + 4 takes a full padding block
      {100, -2, -5, 128},                          // negative code and time
  };
  for (const Case& c : cases) {
    std::string content;
    // The step 37 is odd, so no byte value repeats within these sizes and a lost or swapped block
    // would show.
    for (size_t i = 0; i < c.contentSize; ++i) content += static_cast<char>(i * 37 + 11);
    const std::string file = Enciphered(content, c.code, c.time);
    ASSERT_EQ(file.size(), c.expectedSize) << c.contentSize;

    // The outer layer is opened with the code alone. The oracle answers with two lines, the stored
    // time in decimal and the remaining inner ciphertext in hex.
    const auto outer = TestSupport::RunOracle("cipherstream.py", {"outer"}, OpensslDecipher(file, c.code));
    ASSERT_EQ(outer.exitCode, 0) << outer.output;
    const std::vector<std::string> outerLines = Lines(outer.output);
    ASSERT_EQ(outerLines.size(), 2u);
    EXPECT_EQ(outerLines[0], std::to_string(c.time));

    const std::string inner = OpensslDecipher(BytesFromHex(outerLines[1]), c.time);
    const auto check = TestSupport::RunOracle("cipherstream.py", {"inner"}, inner);
    ASSERT_EQ(check.exitCode, 0) << check.output;
    const std::vector<std::string> innerLines = Lines(check.output);
    ASSERT_EQ(innerLines.at(0), "crc ok");
    // Empty content may leave the oracle's second line out, which then counts as no bytes.
    EXPECT_EQ(BytesFromHex(innerLines.size() > 1 ? innerLines[1] : ""), content) << c.contentSize;
  }
}

TEST_F(CipherStreamTest, DecipherGivesTheContentAtPositionZero) {
  const std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Config/>\r\n";
  for (const std::string& plain : {std::string(), content}) {
    TPStringCipherStream stream(Enciphered(plain, 77, 1000));
    // The position lies inside the ciphertext, so a decipherer that started reading there, or left
    // the position alone, would fail.
    stream.SetPosition(5);
    ASSERT_TRUE(DecipherStream(&stream, 77));
    EXPECT_EQ(stream.Content(), plain);
    EXPECT_EQ(stream.Position(), 0);
  }
  // Success must leave no message behind.
  EXPECT_TRUE(log_.texts.empty());
}

TEST_F(CipherStreamTest, OtherTimesGiveOtherFilesOfTheSameContent) {
  const std::string first = Enciphered("same content", 9, 1000);
  const std::string second = Enciphered("same content", 9, 2000);
  // Content, code and key are the same, so the time alone makes the difference. It travels inside
  // the file, which is why deciphering below needs the code but no time.
  EXPECT_NE(first, second);
  for (const std::string& file : {first, second}) {
    TPStringCipherStream stream(file);
    ASSERT_TRUE(DecipherStream(&stream, 9));
    EXPECT_EQ(stream.Content(), "same content");
  }
}

// Without a time given, the clock's reading that is not precise feeds the inner layer: a system
// clock whose plain reading lies off the reading floor and whose precise reading is ahead of it
// tells the two apart.
TEST_F(CipherStreamTest, TheClockFeedsTheTimeNotPreciseWhenNoneIsGiven) {
  constexpr int64_t kOnTheFloor = 133'500'000'000'000'000;  // a multiple of 15.625 ms and of 1 ms
  // The clock counts 100-ns units: the plain reading lies 300 ns above the floor and the precise
  // one 500.3 microseconds above it.
  Platform::ManualSystemClock clock(kOnTheFloor + 3);
  clock.SetPrecise(kOnTheFloor + 5'003);
  Platform::SetSystemClock(&clock);
  const int64_t notPrecise = TPUTCTime::NowNs(false);
  const int64_t precise = TPUTCTime::NowNs(true);
  TPStringCipherStream stream("clocked");
  const bool enciphered = CipherStream(&stream, 5);
  // The clock is a local object, so it is unhooked before the first ASSERT, which could leave the
  // test early with the global pointer still set.
  Platform::SetSystemClock(nullptr);
  ASSERT_NE(notPrecise, precise);
  ASSERT_TRUE(enciphered);
  const std::string file = stream.Content();

  TPStringCipherStream outer(file);
  // This takes off the outer layer only, which leaves the inner ciphertext with the eight bytes of
  // time at its end.
  ASSERT_TRUE(InternalDecipherStream(outer, 5));
  ASSERT_GE(outer.Size(), 8);
  int64_t stored = 0;
  std::memcpy(&stored, outer.Memory() + outer.Size() - 8, sizeof stored);  // little-endian host
  EXPECT_EQ(stored, notPrecise);
  // Giving the same time explicitly must produce the same bytes, so nothing else that varies
  // enters the file.
  EXPECT_EQ(file, Enciphered("clocked", 5, notPrecise));
  ASSERT_TRUE(DecipherStream(&stream, 5));
  EXPECT_EQ(stream.Content(), "clocked");
}

TEST_F(CipherStreamTest, DamageEmptiesTheStreamAndAnswersFalse) {
  const std::string content = "secret settings text";
  const std::string good = Enciphered(content, 42, 31337);

  // A CRC that does not match, enciphered correctly around it.
  TPStringCipherStream badCrc(content + std::string("\x01\x02\x03\x04", 4));
  // The file is built by hand in CipherStream's order. Both paddings and the stored time are
  // right, so the CRC check is what has to refuse it.
  ASSERT_TRUE(InternalCipherStream(badCrc, 31337));
  // The time must follow the inner ciphertext, wherever enciphering left the position.
  badCrc.SetPosition(badCrc.Size());
  const int64_t time = 31337;
  badCrc.Write(&time, sizeof time);  // little-endian host
  ASSERT_TRUE(InternalCipherStream(badCrc, 42));

  struct Case {
    const char* why;
    std::string file;
    int64_t code;
  };
  std::vector<Case> cases = {
      {"wrong code", good, 43},
      {"wrong CRC", badCrc.Content(), 42},
      {"40 bytes, not a multiple of 16", std::string(40, 'x'), 42},
      {"empty", std::string(), 42},
  };
  // The good file has 48 bytes (20 + 4 padded to 32, + 8 padded to 48), so bytes 0, 24 and 47 are
  // hit, one in each cipher block.
  for (size_t at : {size_t{0}, good.size() / 2, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    cases.push_back({"flipped byte", flipped, 42});
  }
  for (const Case& c : cases) {
    TPStringCipherStream stream(c.file);
    EXPECT_FALSE(DecipherStream(&stream, c.code)) << c.why;
    EXPECT_EQ(stream.Size(), 0) << c.why;
    EXPECT_EQ(stream.Position(), 0) << c.why;
  }
  // Failures may be logged, but no message may carry the plaintext.
  for (const std::string& text : log_.texts) EXPECT_EQ(text.find(content), std::string::npos) << text;
  EXPECT_FALSE(DecipherStream(nullptr, 42));
  EXPECT_FALSE(CipherStream(nullptr, 42, 1));
}

TEST_F(CipherStreamTest, InternalDecipherRefusesBadSizesUnchanged) {
  // None of the sizes 40, 15 and 0 is a positive multiple of the 16-byte block.
  for (const std::string& content : {std::string(40, 'a'), std::string(15, 'b'), std::string()}) {
    TPStringCipherStream stream(content);
    EXPECT_FALSE(InternalDecipherStream(stream, 1)) << content.size();
    EXPECT_EQ(stream.Content(), content);
  }
  // Bad padding: refused, content unchanged.
  TPStringCipherStream stream(std::string(32, 'c'));
  // A size of 32 passes the size check, so the refusal comes after deciphering, whose output must
  // not have replaced the content.
  EXPECT_FALSE(InternalDecipherStream(stream, 1));
  EXPECT_EQ(stream.Content(), std::string(32, 'c'));
}

TEST_F(CipherStreamTest, AnotherKeyCannotReadTheDefaultKeysFiles) {
  const std::string file = Enciphered("keyed", 3, 4);
  TPCipherKey other = DefaultCipherKey;
  // A single changed bit is enough to make it another key.
  other[0] ^= 1;
  SetCipherKey(other);
  EXPECT_EQ(CipherKey(), other);
  TPStringCipherStream stream(file);
  EXPECT_FALSE(DecipherStream(&stream, 3));

  // The same arguments as for the first file, so only the key can make the results differ.
  const std::string otherFile = Enciphered("keyed", 3, 4);
  EXPECT_NE(otherFile, file);
  TPStringCipherStream otherStream(otherFile);
  ASSERT_TRUE(DecipherStream(&otherStream, 3));
  EXPECT_EQ(otherStream.Content(), "keyed");
}

}  // namespace
