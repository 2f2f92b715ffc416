#pragma once
// Helpers of the value-frame tests: a value container played by the test (the owner of the
// frames), values of the sizes the tests count with, and value frames written byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBChannelValueFrame.h"
#include "support/EncodingTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/FrameFromBytes.h"
#include "support/FrameTestSupport.h"
#include "support/HexText.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"

namespace ValueFrameTest {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;
using HDB::TPChannelValueFrame;

inline constexpr int64_t kChannel = 0x1000000000000007;
inline constexpr int64_t kSliceBegin = 0;
inline constexpr int64_t kSecond = 1'000'000'000;
// 2024-01-01 00:00 UTC (ns since 1979-12-30).
inline constexpr int64_t kStart = (1'704'067'200 - 315'360'000) * kSecond;

// A UTC time stamp (zone and daylight 0, flags valid).
inline TPUTCTime At(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.zone = 0;
  time.daylight = 0;
  time.reserved = 0;
  time.flags = TPUTCTime::FlagValid;
  return time;
}

// A sample float of the frames' channel, state 0x100 unless given.
inline TPValue* Float(int64_t ns, float number, uint64_t state = Client::TPValueState::ScalarPayload,
                      int64_t channel = kChannel) {
  return TPValue::NewFloat(channel, At(ns), state, TPValueKind::Sample, number);
}

// A value container whose frames the test drives: it starts frames, hands values on, saves
// its frames in order, loads them and keeps what their decoding gives it. What the frames ask
// of it is recorded. The database thread's side is the test thread's; InsertValue may run on
// the unpack thread during a load.
class TestContainer : public HDB::TPValueFrameOwner {
 public:
  TestContainer(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream,
                int32_t version = HDB::TPHistoricalDataBase::kDefaultFileVersion, int64_t channel = kChannel)
      : database_(database), stream_(stream), version(version), channel(channel) {}
  ~TestContainer() {
    frames.clear();
    DropKept();
  }

  int64_t GetChannelId() override { return channel; }
  bool IsGrowing() override { return growing; }
  uint32_t GetFrameSize() override {
    if (throwFromFrameSize) throw std::runtime_error("no frame size");
    return frameSize;
  }
  uint32_t GetValueBytes() override { return valueBytes; }
  int32_t GetMemoryThreshold() override { return memoryThreshold; }
  int SaveToFile(int waitTicket) override {
    ++saveRequests;
    return waitTicket;
  }
  void StopGrowing() override {
    growing = false;
    ++stopGrowingCalls;
  }
  bool AddValueToFrame(TPValue* value) override {
    if (frames.empty() || frames.back()->IsFull()) NewFrame();
    return frames.back()->AddValue(value);
  }
  bool FrameWritten(TPChannelValueFrame* frame) override {
    written[frame->GetHeader().FrameNumber] = frame->GetPosition();
    return true;
  }
  bool InsertValue(TPValue* value, SPInsertCounts& counts) override {
    TPValue* own = TPValue::Share(value);
    kept.push_back(own);
    const int memory = own->GetPayloadSize() + kInsertBytes;
    counts.memory += memory;
    keptMemory += memory;
    return true;
  }
  void ChangeObjectBytes(int32_t bytes) override { objectBytes += bytes; }
  int32_t GetFileVersion() override { return version; }
  bool RaiseFileVersion(int32_t raised) override {
    raises.push_back(raised);
    if (refuseRaise || (stream_ && !HDB::WriteFileSignature(*stream_, raised, true))) return false;
    version = raised;
    return true;
  }

  // A new frame behind the others.
  TPChannelValueFrame& NewFrame() {
    frames.push_back(std::make_unique<TPChannelValueFrame>(database_, this, stream_, kSliceBegin,
                                                           static_cast<int16_t>(frames.size()), version));
    return *frames.back();
  }
  // Hands a value to the current frame as the container's AddValue does; takes the reference.
  bool Add(TPValue* value) {
    if (AddValueToFrame(value)) return true;
    TPValue::Release(value);
    return false;
  }
  // Saves the frames in order, each write waiting for the one before; the last ticket.
  int Save() {
    int ticket = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i]->IsInitialised()) continue;
      const int saved = frames[i]->SaveToFile(ticket);
      if (saved > 0) ticket = saved;
      lastResults.push_back(saved);
    }
    return ticket;
  }
  // Frames for the positions (all but the last full), loaded one after the other; the last
  // load ticket.
  int Load(const std::vector<int64_t>& positions) {
    frames.clear();
    int ticket = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      frames.push_back(std::make_unique<TPChannelValueFrame>(database_, this, stream_, kSliceBegin, positions[i],
                                                             i + 1 < positions.size(), version));
      ticket = frames.back()->LoadFromFile(ticket);
    }
    return ticket;
  }
  // The positions of the frames written, in frame order.
  std::vector<int64_t> Positions() const {
    std::vector<int64_t> positions;
    for (const auto& [number, position] : written) positions.push_back(position);
    return positions;
  }
  // Gives the kept values and their memory back.
  void DropKept() {
    for (TPValue* value : kept) TPValue::Release(value);
    kept.clear();
    HDB::HDBValueMemory.fetch_sub(keptMemory);
    keptMemory = 0;
  }

  static constexpr int kInsertBytes = 32;

  HDB::TPHistoricalDataBase* const database_;
  Common::TPFileStream* const stream_;
  int32_t version;
  int64_t channel;
  bool growing = true;
  bool throwFromFrameSize = false;  // GetFrameSize throws
  bool refuseRaise = false;         // RaiseFileVersion fails (its signatures could not be written)
  uint32_t frameSize = HDB::HDBValueFrameSize.load();
  uint32_t valueBytes = 0;
  int32_t memoryThreshold = static_cast<int32_t>(HDB::HDBValueFrameSize.load() * 3 / 2);
  int saveRequests = 0;
  int stopGrowingCalls = 0;
  int32_t objectBytes = 0;
  std::vector<int32_t> raises;
  std::map<int16_t, int64_t> written;  // frame number -> position, by FrameWritten
  std::vector<int> lastResults;
  std::vector<TPValue*> kept;  // by InsertValue, in order
  int64_t keptMemory = 0;
  std::vector<std::unique_ptr<TPChannelValueFrame>> frames;
};

// The payload of a value frame as valueblocks.py builds it from a description.
inline std::string BuiltPayload(const std::string& description) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("valueblocks.py", {"build"}, description);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  if (result.exitCode != 0) return {};
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  return lines.empty() ? std::string() : TestSupport::BytesFromHex(lines.front());
}

// A frame of type 3 whose payload is the given bytes, with a channel id and an open byte: the
// value frames other writers make, and damaged ones.
class RawValueFrame : public FrameTest::TestFrame {
 public:
  RawValueFrame(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, const std::string& payload,
                int64_t channel, uint8_t open = 1)
      : TestFrame(database, stream, HDB::kFrameHeaderSize + static_cast<int>(payload.size()), HDB::ftChannelValue) {
    SetContent(payload);
    ChangeHeader([&](HDB::SPFrameHeader& header) {
      std::memcpy(header.TypeSpecific + 8, &channel, sizeof channel);
      header.TypeSpecific[16] = open;
    });
  }
};

// A database file of format `version` holding one raw value frame (not checked: it may be
// damaged); the frame's position.
inline int64_t WriteRawValueFile(const std::string& path, FrameTest::PumpedDataBase& db, const std::string& payload,
                                 int64_t channel, int version = HDB::TPHistoricalDataBase::kDefaultFileVersion) {
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
  HDB::WriteFileSignature(stream, version, false);
  const auto header = TestSupport::FlushedHeader(&db, &stream);
  header->SaveToFile(0);
  RawValueFrame frame(&db, &stream, payload, channel);
  frame.SaveToFile(0);
  db.RunAll();
  return frame.GetPosition();
}

// A value frame that decodes given payload bytes as a load does, without a file: the header
// names `channel` and the open byte.
class DecodingFrame : public TestSupport::FrameFromBytes<TPChannelValueFrame> {
 public:
  static constexpr int64_t kNowhere = 1 << 20;

  DecodingFrame(HDB::TPHistoricalDataBase* database, HDB::TPValueFrameOwner* container, int version)
      : FrameFromBytes(database, container, nullptr, kSliceBegin, kNowhere, false, version) {}

  bool Decode(const std::string& payload, int64_t channel, uint8_t open = 1) {
    return FrameFromBytes::Decode(TestSupport::ValueFrameHeader(channel, open), payload.data(), payload.size());
  }
};

// The start of the database's fatal-error report.
inline constexpr char kFatalReport[] =
    "A fatal error has occured, the measurementfile /data/plant will be closed immediately.";

// The log entries whose text begins with `head`.
inline size_t CountStarting(const TestSupport::RecordingLog& log, const std::string& head) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.rfind(head, 0) == 0;
  return count;
}

// The lines of values as the checker prints them.
inline std::vector<std::string> Lines(const std::vector<TPValue*>& values) {
  std::vector<std::string> lines;
  for (const TPValue* value : values) lines.push_back(EncodingTest::Line(*value));
  return lines;
}

}  // namespace ValueFrameTest
