// Damaged frames and failing writes: what a load or a save answers, and that a fatal failure
// is reported exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace FrameTest;

constexpr char kFatalReport[] = "A fatal error has occured, the measurementfile /data/plant will be closed immediately. ";

// Searching backwards from position 0 can match only at the start, so a text that merely contains
// the report further on is not counted.
std::vector<std::string> FatalReports(const TestSupport::RecordingLog& log) {
  std::vector<std::string> reports;
  for (const std::string& text : log.Texts()) {
    if (text.rfind(kFatalReport, 0) == 0) reports.push_back(text);
  }
  return reports;
}

// Gives the four bytes in the machine's own order, ready to be patched over a header field.
std::string Int32Bytes(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A file with the header frame and one test frame owning 512 bytes of which 64 + 100 are
// used; the test frame is the last, so the file ends at its maximum size.
class Damage : public testing::Test {
 protected:
  // The damages aim from here: the frame type is at +1, the used size at +12, the link at +20, the
  // header's check value at +60 and the payload at +64. A check value of 0 means that the header
  // is not checked.
  static constexpr int64_t kPosition = 352;
  static constexpr int32_t kUsed = 64 + 100;

  // The save only queues its work, so the frame has to live until RunAll has carried it out, and
  // it is gone before the file is closed. If the frame lands elsewhere, the assertion keeps the
  // test body from running with offsets that miss.
  void SetUp() override {
    PumpedDataBase maker;
    NewHdbFile file(path, &maker);
    {
      TestFrame frame(&maker, file.stream.get(), 512);
      frame.SetContent(content);
      frame.SaveToFile(0);
      maker.RunAll();
      ASSERT_EQ(frame.GetPosition(), kPosition);
    }
    file.Close();
  }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string content = std::string(50, 'v') + std::string(50, 'w');
};

TEST_F(Damage, DamagedFramesAreRefusedWithOneFatalReport) {
  // The two results belong to two steps: readResult to the IO step, decodeResult to the unpack
  // step. When the read is meant to fail, decodeResult is only a filler and is not compared.
  struct Case {
    const char* why;
    void (*damage)(const std::string& path);
    int readResult;
    int decodeResult;
  };
  // Cases that write 0 at +60 get past the header check, so the size limits must refuse them
  // alone: 513 is one above the maximum of 512, and INT32_MIN would pass a test against the
  // maximum only. The shortened file ends at 352 + 164 - 1 = 515, one byte before the last used
  // one. A payload flip shows only in decoding, and a flip at +169 lies past the 164 used bytes
  // and harms nothing.
  const Case cases[] = {
      {"a flipped byte of the link", [](const std::string& p) { FlipByte(p, kPosition + 20); }, HDB::HDBERR_FRAME_READ,
       0},
      {"a flipped frame type", [](const std::string& p) { FlipByte(p, kPosition + 1); }, HDB::HDBERR_FRAME_READ, 0},
      {"used size above the maximum, header not checked",
       [](const std::string& p) {
         WriteBytes(p, kPosition + 12, Int32Bytes(513));
         WriteBytes(p, kPosition + 60, Int32Bytes(0));
       },
       HDB::HDBERR_FRAME_READ, 0},
      {"a negative used size, header not checked",
       [](const std::string& p) {
         WriteBytes(p, kPosition + 12, Int32Bytes(INT32_MIN));
         WriteBytes(p, kPosition + 60, Int32Bytes(0));
       },
       HDB::HDBERR_FRAME_READ, 0},
      {"used bytes beyond the end of the file",
       [](const std::string& p) {
         TPFileStream stream(p, TPFileStreamOptions{});
         stream.SetSize(kPosition + kUsed - 1);
       },
       HDB::HDBERR_FRAME_READ, 0},
      {"a flipped payload byte", [](const std::string& p) { FlipByte(p, kPosition + 64 + 10); }, 0,
       HDB::HDBERR_FRAME_DECODE},
      {"a flipped byte behind the used size", [](const std::string& p) { FlipByte(p, kPosition + kUsed + 5); }, 0, 0},
      {"a changed link without header check",
       [](const std::string& p) {
         FlipByte(p, kPosition + 20);
         WriteBytes(p, kPosition + 60, Int32Bytes(0));
       },
       0, 0},
  };
  // 1024 bytes cover the whole file, which ends at 352 + 512 = 864. Writing them back before each
  // case undoes the last damage, including the cut to 515 bytes.
  const std::string intact = ReadBytes(path, 0, 1024);
  for (const Case& c : cases) {
    WriteBytes(path, 0, intact);
    c.damage(path);
    TestSupport::ScopedRecordingLog log;
    PumpedDataBase db;
    TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
    TestFrame frame(&db, &stream, kPosition);
    frame.SetUnpacking();
    const int load = frame.LoadFromFile(0);
    db.RunAll();
    EXPECT_EQ(db.ioResults[load], c.readResult) << c.why;
    const bool fatal = c.readResult != 0 || c.decodeResult != 0;
    if (c.readResult == 0) {
      EXPECT_EQ(db.unpackResults[load], c.decodeResult) << c.why;
    }
    const std::vector<std::string> reports = FatalReports(log);
    ASSERT_EQ(reports.size(), fatal ? 1u : 0u) << c.why;
    EXPECT_EQ(db.State.load(), fatal ? HDB::dsFatalError : HDB::dsClosed) << c.why;
    if (!fatal) {
      EXPECT_EQ(frame.Content(), content) << c.why;
      continue;
    }
    const std::string what = c.readResult != 0 ? "reading from" : "decoding from";
    EXPECT_EQ(reports[0], kFatalReport + ("Error: Error while " + what + " file " + path + ", type 5, position 352"))
        << c.why;
    EXPECT_FALSE(frame.IsDecoded()) << c.why;
  }
}

// A frame type whose decoding failures only it suffers.
TEST_F(Damage, HarmlessDecodingFailureLeavesTheFrameUndecoded) {
  // The same flip is fatal in the test above. Here the unpack step answers 0 and the database
  // stays usable: the error is logged without the fatal text and counted, and the frame just never
  // becomes decoded.
  FlipByte(path, kPosition + 64 + 10);
  TestSupport::ScopedRecordingLog log;
  PumpedDataBase db;
  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  TestFrame frame(&db, &stream, kPosition);
  frame.SetUnpacking();
  frame.SetDecodeFailureHarmless();
  const int load = frame.LoadFromFile(0);
  db.RunAll();
  EXPECT_EQ(db.unpackResults[load], 0);
  EXPECT_TRUE(FatalReports(log).empty());
  EXPECT_EQ(log.Count("Error while decoding from file " + path + ", type 5, position 352"), 1u);
  EXPECT_FALSE(frame.IsDecoded());
  EXPECT_EQ(db.FrameStatistics.DecodeErrors.load(), 1u);
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
}

// Notes the pauses asked for instead of taking them, so the retries run without delay. The list is
// global because the hook is a plain function that receives nothing but the milliseconds.
std::vector<unsigned> sleeps;
void RecordSleep(unsigned milliseconds) { sleeps.push_back(milliseconds); }

TEST(FrameWrites, FailedWritesAreTriedFiveTimesThenReportedOnce) {
  struct Case {
    const char* why;
    int failingWrites;
    int failingSizes;
    int shortWrites;
    int result;
    std::vector<unsigned> sleeps;
    std::string failure;  // the text of each failed try
  };
  // Both size failures carry error 28; only the part after the @ tells a file that could not grow
  // from a write that was cut short.
  const std::string refusedWrite = "Input/output error (5) @ Stream write error";
  const std::string refusedSize = "No space left on device (28) @ Stream size error";
  const std::string cutShort = "No space left on device (28) @ Stream write error";
  // A count of 1000 outlasts all the tries, while 2 or 1 lets a later try succeed.
  const Case cases[] = {
      {"two failed tries", 2, 0, 0, 0, {100, 300}, refusedWrite},
      {"a try cut short", 0, 0, 1, 0, {100}, cutShort},
      {"every try fails", 1000, 0, 0, HDB::HDBERR_FRAME_WRITE, {100, 300, 500, 700}, refusedWrite},
      {"the file cannot grow", 0, 1000, 0, HDB::HDBERR_FRAME_WRITE, {100, 300, 500, 700}, refusedSize},
      {"every try cut short", 0, 0, 1000, HDB::HDBERR_FRAME_WRITE, {100, 300, 500, 700}, cutShort},
  };
  const HDB::TPRetrySleep saved = HDB::SetFrameRetrySleep(&RecordSleep);
  for (const Case& c : cases) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    TestSupport::ScopedRecordingLog log;
    PumpedDataBase db;
    sleeps.clear();
    {
      FailingStream stream(path, TPFileStreamOptions{});
      HDB::WriteFileSignature(stream, 21, false);
      const auto header = TestSupport::FlushedHeader(&db, &stream);
      // Failures start only now, after the signature is in the file, so they hit the header
      // frame's write and a failed save has an intact signature to fall back to.
      stream.failingWrites = c.failingWrites;
      stream.failingSizes = c.failingSizes;
      stream.shortWrites = c.shortWrites;
      const int store = header->SaveToFile(0);
      db.RunAll();
      EXPECT_EQ(db.ioResults[store], c.result) << c.why;
    }
    // Counts the failed tries. A pause follows each failure except the last one of a save that
    // gives up: pauses of 100 and 300 mean two failures before a good third try, while four pauses
    // and an error mean five. The Retries counter includes that final failure too.
    const int tries = static_cast<int>(c.sleeps.size()) + (c.result == 0 ? 0 : 1);
    EXPECT_EQ(sleeps, c.sleeps) << c.why;
    EXPECT_EQ(db.FrameStatistics.Retries.load(), static_cast<uint32_t>(tries)) << c.why;
    const std::string text = "Error while writing to file " + path + ", error: " + c.failure;
    const std::vector<std::string> reports = FatalReports(log);
    size_t warnings = 0;
    for (const auto& entry : log.Take()) {
      // The fatal report holds the same text behind a prefix, so comparing whole texts counts the
      // warnings of the single tries and leaves the report out.
      if (entry.text != text) continue;
      ++warnings;
      EXPECT_EQ(entry.priority, LOG_WARNING);
      EXPECT_EQ(entry.flags, LOG_FLAG_DEBUG);
    }
    EXPECT_EQ(warnings, static_cast<size_t>(tries)) << c.why;
    if (c.result == 0) {
      EXPECT_TRUE(reports.empty()) << c.why;
      ExpectGoodHdbFile(path);
      continue;
    }
    // The new frame failed: nothing of it stays in the file (no header over missing payload).
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(HDB::kFileSignatureSize)) << c.why;
    ASSERT_EQ(reports.size(), 1u) << c.why;
    EXPECT_EQ(reports[0], kFatalReport + ("Error: " + text)) << c.why;
    EXPECT_EQ(db.FrameStatistics.StoreFails.load(), 1u) << c.why;
    EXPECT_EQ(db.State.load(), HDB::dsFatalError) << c.why;
  }
  HDB::SetFrameRetrySleep(saved);
}

}  // namespace
