#pragma once
// Helpers of the frame tests: a test frame type, a database driven by hand that plays all
// three of its threads, HDB files made for the tests and the independent checker that every
// such file goes through (tests/oracles/hdbcheck.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPFileStream.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "support/EngineTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace FrameTest {

using Common::TPFileStream;
using Common::TPFileStreamOptions;
using HDB::SPCommandTicket;

// A database whose threads the test plays: RunAll runs every due IO step, decoding step and
// done step on the calling thread until none is left (RunUntil until a condition holds), and
// keeps the answers of the IO and decoding steps.
class PumpedDataBase : public EngineTest::TestDataBase {
 public:
  PumpedDataBase() : TestDataBase(1) {
    HDB::HDBDataBaseStartup();
    MakeIdleWorkers();
    SetDataBasePath("/data/plant");
  }

  // `beforeStep`, when given, runs before each step is taken (a test's seam into the run).
  void RunAll(const std::function<void()>& beforeStep = {}) { Run(beforeStep, {}); }
  // Runs the due steps until `stop` holds before a step, or none is left.
  void RunUntil(const std::function<bool()>& stop) { Run({}, stop); }

  std::map<int, int> ioResults;      // ticket ID -> answer of its IO step
  std::map<int, int> unpackResults;  // ticket ID -> answer of its decoding step

 private:
  void Run(const std::function<void()>& beforeStep, const std::function<bool()>& stop) {
    // A pass that runs no done step may still file tickets it pruned: one more look after it.
    for (bool looked = false;;) {
      if (stop && stop()) return;
      if (beforeStep) beforeStep();
      SPCommandTicket step;
      if (const int id = GetNextIOCommand(step)) {
        const int result = HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr);
        ioResults[id] = result;
        SetIOCommandComplete(result);
        looked = false;
        continue;
      }
      if (const int id = GetNextUnpackCommand(step)) {
        const int result = HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr);
        unpackResults[id] = result;
        SetUnpackCommandComplete(result);
        looked = false;
        continue;
      }
      if (ExecuteOnWakeUp()) {
        looked = false;
      } else if (std::exchange(looked, true)) {
        return;
      }
    }
  }
};

// A frame whose payload is `content`, protected by a payload CRC over it. It owns
// `frameSize` bytes unless told otherwise, appends when it first gets content and rewrites
// its content in place afterwards (so its content never gets shorter), appends what Append
// adds, and may be told to move.
class TestFrame : public HDB::TPFileFrame {
 public:
  static constexpr int kDefaultSize = 512;

  TestFrame(HDB::TPHistoricalDataBase* database, TPFileStream* stream, int frameSize = kDefaultSize,
            HDB::TFrameType type = HDB::ftConfigLog)
      : TPFileFrame(database, stream, type), frameSize_(frameSize) {}
  TestFrame(HDB::TPHistoricalDataBase* database, TPFileStream* stream, int64_t position,
            HDB::TFrameType type = HDB::ftConfigLog)
      : TPFileFrame(database, stream, type, position) {}
  ~TestFrame() override { EndCommands(); }

  void SetContent(const std::string& content) {
    content_ = content;
    SetInitialised();
    SetModified();
  }
  // The next save writes only `more`, behind the content written so far.
  void Append(const std::string& more) {
    content_ += more;
    appended_ = more;
    SetModified();
  }
  const std::string& Content() const { return content_; }
  // The next save moves the frame to the end of the file with this maximum size.
  void MoveOnNextSave(uint32_t maximumSize) { moveTo_ = maximumSize; }
  void SetUnpacking() { SetUnpack(true); }
  void SetDecodeFailureHarmless() { SetDecodeFailureFatal(false); }
  using TPFileFrame::SetMaximumSize;

  int encodings = 0;
  int decodings = 0;
  std::vector<int> writeResults;  // what AfterStoreToFile was given, write by write

 protected:
  bool DoStoreToMemStream(int) override {
    ++encodings;
    Common::TPMemoryStream& payload = Payload();
    payload.Clear();
    payload.SetSize(HDB::kFrameHeaderSize);
    payload.Seek(HDB::kFrameHeaderSize, Common::soBeginning);
    const std::string& bytes = appended_.empty() ? content_ : appended_;
    payload.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    if (!appended_.empty()) {
      appended_.clear();
    } else if (moveTo_ != 0) {
      Relocate(moveTo_);
      moveTo_ = 0;
    } else if (IsWritten()) {
      SetWritePosition(GetPosition() + HDB::kFrameHeaderSize);
    }
    SetPayloadCrc(Crc32Update(content_.data(), static_cast<int32_t>(content_.size()), kCrc32Start));
    return true;
  }
  bool DoLoadFromMemStream() override {
    ++decodings;
    const Common::TPMemoryStream& payload = Payload();
    const std::string loaded(reinterpret_cast<const char*>(payload.Memory()), static_cast<size_t>(payload.Size()));
    const uint32_t crc = GetHeader().PayloadCrc;
    if (crc != 0 && crc != Crc32Update(loaded.data(), static_cast<int32_t>(loaded.size()), kCrc32Start)) return false;
    content_ = loaded;
    SetInitialised();
    SetDecoded(true);
    return true;
  }
  int GetFrameSize() override { return frameSize_; }
  void AfterStoreToFile(int result) override { writeResults.push_back(result); }

 private:
  std::string content_;
  std::string appended_;
  int frameSize_ = kDefaultSize;
  uint32_t moveTo_ = 0;
};

// A file whose next writes or size changes fail, as many as the test says; a write cut short
// writes the first half of its bytes, as a full disk does. With `recording` set it notes where
// each write goes (the test's thread only).
class FailingStream : public TPFileStream {
 public:
  using TPFileStream::TPFileStream;
  std::atomic<int> failingWrites{0};
  std::atomic<int> failingSizes{0};
  std::atomic<int> shortWrites{0};
  bool recording = false;
  std::vector<std::pair<int64_t, int64_t>> writes;  // offset, count

 protected:
  int64_t SystemWrite(int64_t offset, const void* buffer, int64_t count) override {
    if (recording) writes.emplace_back(offset, count);
    if (shortWrites > 0 && count > 1) {
      --shortWrites;
      const int64_t written = TPFileStream::SystemWrite(offset, buffer, count / 2);
      errno = ENOSPC;
      return written;
    }
    if (failingWrites == 0) return TPFileStream::SystemWrite(offset, buffer, count);
    --failingWrites;
    errno = EIO;
    return 0;
  }
  bool SystemSetSize(int64_t size) override {
    if (failingSizes == 0) return TPFileStream::SystemSetSize(size);
    --failingSizes;
    errno = ENOSPC;
    return false;
  }
};

// The checker's verdict on a file, with its options ("--compressed", "--values", ...): its
// lines; the last one "ok" for a good file.
inline std::vector<std::string> CheckFile(const std::string& path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{path};
  args.insert(args.end(), options.begin(), options.end());
  const TestSupport::OracleResult result = TestSupport::RunOracle("hdbcheck.py", args);
  return TestSupport::Lines(result.output);
}

// Expects the checker to accept the file; its lines.
inline std::vector<std::string> ExpectGoodHdbFile(const std::string& path, const std::vector<std::string>& options = {}) {
  const std::vector<std::string> lines = CheckFile(path, options);
  EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "ok") << path << ": " << (lines.empty() ? "" : lines.back());
  return lines;
}

// The values the checker decodes from the value frames of a good file, by frame position, each
// as value_records.py prints a value (EncodingTest::Line prints stored values alike).
inline std::map<int64_t, std::vector<std::string>> CheckedValues(const std::string& path,
                                                                 std::vector<std::string> options = {}) {
  options.push_back("--values");
  std::map<int64_t, std::vector<std::string>> values;
  for (const std::string& line : ExpectGoodHdbFile(path, options)) {
    if (line.rfind("value ", 0) != 0) continue;
    const size_t frameEnd = line.find(' ', 6);
    const size_t blockEnd = line.find(' ', frameEnd + 1);
    values[std::stoll(line.substr(6, frameEnd - 6))].push_back(line.substr(blockEnd + 1));
  }
  return values;
}

// The checker's lines that begin with `word`.
inline std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(word + " ", 0) == 0) found.push_back(line);
  }
  return found;
}

// A new HDB file: its signature and header frame, written through `database` (null: at
// once). It is closed and goes through the checker by Close or at the end of the scope (the
// test's frames are gone by then).
struct NewHdbFile {
  NewHdbFile(const std::string& path, PumpedDataBase* database, const TPFileStreamOptions& options = {},
             int version = HDB::TPHistoricalDataBase::kDefaultFileVersion)
      : path(path),
        stream(std::make_unique<TPFileStream>(path, options)),
        header(TestSupport::FlushedHeader(database, stream.get())) {
    HDB::WriteFileSignature(*stream, version, false);
    header->SaveToFile(0);
    if (database) database->RunAll();
  }
  ~NewHdbFile() {
    if (stream) Close();
  }
  // Closes the file (frames go before their stream) and answers the checker's lines.
  std::vector<std::string> Close() {
    header.reset();
    stream.reset();
    return ExpectGoodHdbFile(path, checkOptions);
  }
  // Closes the file and answers the values the checker decodes from its value frames.
  std::map<int64_t, std::vector<std::string>> CloseWithValues() {
    header.reset();
    stream.reset();
    return CheckedValues(path, checkOptions);
  }

  const std::string path;
  std::unique_ptr<TPFileStream> stream;
  std::unique_ptr<HDB::TPHeaderFrame> header;
  std::vector<std::string> checkOptions;  // of the checker's walk at the close
};

// Reads bytes of an open stream; reads or changes bytes of a closed file.
inline std::string ReadBytes(TPFileStream& stream, int64_t offset, size_t count) {
  std::string bytes(count, '\0');
  bytes.resize(static_cast<size_t>(stream.ReadAt(offset, bytes.data(), static_cast<int64_t>(count))));
  return bytes;
}
inline std::string ReadBytes(const std::string& path, int64_t offset, size_t count) {
  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  return ReadBytes(stream, offset, count);
}
inline void WriteBytes(const std::string& path, int64_t offset, const std::string& bytes) {
  TPFileStream stream(path, TPFileStreamOptions{});
  stream.WriteAt(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
}
inline void FlipByte(const std::string& path, int64_t offset) {
  std::string byte = ReadBytes(path, offset, 1);
  byte[0] = static_cast<char>(byte[0] ^ 0x5A);
  WriteBytes(path, offset, byte);
}

}  // namespace FrameTest
