#pragma once
// Helpers of the no-mean store tests: a test part (a database file with its signature and header
// frame, a format version that a raise rewrites in the signature), a session of database, part
// and store that a test opens on a new or an existing file, marker and type-253 values, the
// type-8 chain of a file read byte by byte and its records decoded, and read groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Values/TPMarker.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "support/FlushedHeader.h"
#include "support/ReadGroupTestSupport.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"
#include "support/ConfigLogTestSupport.h"
#include "support/EncodingTestSupport.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace NoMeanTest {

using Client::TPValue;
using Client::TPValueType;
using ConfigLogTest::Finish;
using ConfigLogTest::kDropped;
using ConfigLogTest::kHeaderFramePosition;
using HDB::TPNoMeanValueContainer;
using HDB::TPNoMeanValueFrame;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;

inline constexpr int64_t kFirstFramePosition = 352;
// The header's first no-mean position in the file: the header frame's payload offset 72.
inline constexpr int64_t kFirstNoMeanField = kHeaderFramePosition + HDB::kFrameHeaderSize + 72;
inline constexpr int64_t kChannelA = 0x100000000000000A;
inline constexpr int64_t kChannelB = 0x100000000000000B;

// A marker value of the channel with the text; its state has NoMean.
inline TPValue* Marker(int64_t channel, int64_t ns, const std::string& text, const std::string& info = {}) {
  auto* marker = new Client::TPMarker;
  marker->Text = text;
  marker->Info = info;
  marker->LastChange = At(kStart);
  TPValue* value = TPValue::NewNone(channel, At(ns), Client::TPValueState::NoMean, Client::TPValueKind::Sample);
  value->type = TPValueType::Marker;
  value->state |= Client::TPValueState::HeapPayload;
  value->SetHeapPayload(marker, static_cast<uint32_t>(marker->GetStreamSize(Client::TPTextEncoding::Cp1252)));
  return value;
}

// A value of type 253 (no payload).
inline TPValue* NoPayload(int64_t channel, int64_t ns) {
  TPValue* value = TPValue::NewNone(channel, At(ns), Client::TPValueState::NoMean, Client::TPValueKind::Sample);
  value->type = TPValueType::NoMeanNone;
  return value;
}

// "channel@ns:text" of a marker, "channel@ns:-" of a type-253 value.
inline std::string Label(const TPValue& value) {
  const Client::TPMarker* marker = value.type == TPValueType::Marker ? value.GetMarker() : nullptr;
  return std::to_string(value.channelId) + "@" + std::to_string(value.timeNs) + ":" + (marker ? marker->Text : "-");
}
inline std::string Label(int64_t channel, int64_t ns, const std::string& text) {
  return std::to_string(channel) + "@" + std::to_string(ns) + ":" + text;
}

// A marker as tests/oracles/payload_records.py prints it: Version, ID, Info and Text as "x" and
// their UTF-8 in hex, LastChange's 12 bytes in hex, Prio, TrendType, MarkerCode, HasLayout, the
// layout's fields in record order, UserID, "g" and the groups joined by ';'.
inline std::string MarkerLine(const Client::TPMarker& marker) {
  const auto text = [](const std::string& bytes) { return "x" + TestSupport::HexOfBytes(bytes.data(), bytes.size()); };
  const auto bytes = [](const auto& field) { return TestSupport::HexOfBytes(&field, sizeof field); };
  std::vector<std::string> words = {std::to_string(marker.Version), std::to_string(marker.ID), text(marker.Info),
                                    text(marker.Text)};
  const TPUTCTime& changed = marker.LastChange;
  words.push_back(bytes(changed.count) + bytes(changed.zone) + bytes(changed.daylight) + bytes(changed.reserved) +
                  bytes(changed.flags));
  for (const int field : {int{marker.Prio}, int{marker.TrendType}, int{marker.MarkerCode}, int{marker.HasLayout}}) {
    words.push_back(std::to_string(field));
  }
  if (marker.HasLayout) {
    const Client::SPTrendLabelLayout& l = marker.Layout;
    const auto number = [](auto field) { return std::to_string(field); };
    for (const std::string& word :
         {number(int{l.FixedPos}), number(int{l.Border}), number(l.BorderWidth), number(l.BorderColor),
          number(l.AttachToData), bytes(l.Left), bytes(l.UpperPos), number(l.Width), number(l.Height),
          number(l.Anchors), number(int{l.Transparent}), number(int{l.TextTransparent}), number(int{l.BGAuto}),
          number(l.BGColor), number(l.TextHAlign), number(l.TextVAlign), number(int{l.InfoFontAuto}),
          number(int{l.TextFontAuto}), text(l.InfoFont), number(l.InfoFontSize), number(l.InfoFontColor),
          number(int{l.InfoFontStyle}), number(int{l.TextFontStyle}), text(l.TextFont), number(l.TextFontSize),
          number(l.TextFontColor), number(l.LineType), number(l.LineColor), number(l.LineWidth),
          number(l.LineSymbol), number(l.LineAnchor), bytes(l.XReal), bytes(l.YReal)}) {
      words.push_back(word);
    }
  }
  words.push_back(std::to_string(marker.UserID));
  std::string groups = "g";
  for (const int64_t group : marker.UserGroups) groups += (groups.size() > 1 ? ";" : "") + std::to_string(group);
  words.push_back(groups);
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : ",") + word;
  return line;
}

// A value as tests/oracles/value_records.py prints it, a marker's payload as MarkerLine.
inline std::string OracleLine(const TPValue& value) {
  std::string line = EncodingTest::Line(value);
  const Client::TPMarker* marker = value.type == TPValueType::Marker ? value.GetMarker() : nullptr;
  if (marker) line = line.substr(0, line.size() - 1) + MarkerLine(*marker);
  return line;
}

// Lines of values by channel and time, as a store holds them: a later line replaces the one
// before at its channel and time.
using TPHeldLines = std::map<std::pair<int64_t, int64_t>, std::string>;

// A part file of the tests: the stream (writes may be made to fail), its header frame and
// format version; a raise rewrites the signature.
class TestPart : public HDB::TPNoMeanOwner {
 public:
  TestPart(HDB::TPHistoricalDataBase& db, const std::string& path, bool create, int32_t version)
      : stream(std::make_unique<FrameTest::FailingStream>(path, Common::TPFileStreamOptions{})), version(version) {
    if (create) {
      HDB::WriteFileSignature(*stream, version, false);
      header = TestSupport::FlushedHeader(&db, stream.get());
    } else {
      this->version = HDB::ReadFileSignature(*stream);
      header = std::make_unique<HDB::TPHeaderFrame>(&db, stream.get(), kHeaderFramePosition);
      headerLoad = header->LoadFromFile(0);
    }
  }
  int32_t GetFormatVersion() override { return version; }
  bool RaiseFileVersion(int32_t raised) override {
    ++raises;
    if (!HDB::WriteFileSignature(*stream, raised, true)) return false;
    version = raised;
    return true;
  }
  std::string GetPartName() override { return std::filesystem::path(stream->FileName()).filename().string(); }

  std::unique_ptr<FrameTest::FailingStream> stream;
  std::unique_ptr<HDB::TPHeaderFrame> header;
  int32_t version = 0;
  int headerLoad = 0;
  int raises = 0;
};

// Database, part and store of one opening of a file; the store loaded (or refused) when made.
struct Session {
  explicit Session(const std::string& path, bool create = true, int32_t version = 21, int32_t dataBaseVersion = 21,
                   bool multiPart = false)
      : part((db.RaiseFileVersion(dataBaseVersion), db), path, create, version) {
    db.SetMultiPart(multiPart);
    if (create) part.header->SaveToFile(0);
    db.RunAll();
    store = std::make_unique<TPNoMeanValueContainer>(&db, part.header.get(), part.stream.get(), &part);
    loadResult = Finish(db, store->LoadFromFile(part.headerLoad));
  }
  ~Session() { store.reset(); }

  // Keeps a value (the session releases its own reference); whether the store took it.
  bool Add(TPValue* value) {
    const bool taken = store->AddValue(value);
    if (taken) added[{value->channelId, value->timeNs}] = OracleLine(*value);
    TPValue::Release(value);
    return taken;
  }
  // Saves the store and then the header, as a flush of the part does; the store save's result.
  int Save() {
    const int saved = Finish(db, store->SaveToFile(0));
    Finish(db, part.header->SaveToFile(0));
    return saved;
  }
  TPNoMeanValueFrame& Current() { return *store->GetCurrentFrame(); }
  // The label of the value kept at the channel and time; "none" when there is none.
  std::string At(int64_t channel, int64_t ns) const {
    const TPValue* value = store->FindValue(channel, ns);
    return value ? Label(*value) : "none";
  }

  FrameTest::PumpedDataBase db;
  TestPart part;
  std::unique_ptr<TPNoMeanValueContainer> store;
  int loadResult = 0;
  TPHeldLines added;  // the values this session's store took
};

// Adds markers "m<i>" of channel A at kStart + i seconds for i in [first, end).
inline void AddMarkers(Session& session, int first, int end, const std::string& info = {}) {
  for (int i = first; i < end; ++i) {
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart + i * kSecond, "m" + std::to_string(i), info)));
  }
}

// The labels of those markers.
inline std::vector<std::string> MarkerLabels(int first, int end) {
  std::vector<std::string> labels;
  for (int i = first; i < end; ++i) labels.push_back(Label(kChannelA, kStart + i * kSecond, "m" + std::to_string(i)));
  return labels;
}

// Adds markers from `first` on until the store starts a frame after the current one; the next
// index.
inline int AddUntilNewFrame(Session& session, int first, const std::string& info) {
  const size_t frames = std::max<size_t>(session.store->GetFrameCount(), 1);
  int i = first;
  for (; session.store->GetFrameCount() <= frames; ++i) AddMarkers(session, i, i + 1, info);
  return i;
}


using SPChainFrame = ConfigLogTest::SPFileFrame;

// The type-8 chain from the header's first no-mean position (at most `limit` frames).
inline std::vector<SPChainFrame> ChainOf(const std::string& path, size_t limit = 64) {
  return ConfigLogTest::ChainFrom(path, kFirstNoMeanField, limit);
}

// The record runs of a frame's payload: the whole payload (variant 0) or each block's records
// (variant 1, each block's CRC expected right).
inline std::vector<std::string> RecordRuns(const SPChainFrame& frame) {
  if (frame.header.Variant == 0) return {frame.payload};
  std::vector<std::string> runs;
  for (size_t offset = 0; offset + 8 <= frame.payload.size();) {
    uint32_t block[2] = {};
    std::memcpy(block, frame.payload.data() + offset, sizeof block);
    if (block[1] > frame.payload.size() - offset - 8) {
      ADD_FAILURE() << "block at " << offset << " runs past the payload";
      break;
    }
    std::string zeroed = frame.payload.substr(offset, 8 + block[1]);
    std::memset(zeroed.data(), 0, 4);
    EXPECT_EQ(Crc32Update(zeroed.data(), static_cast<int32_t>(zeroed.size()), kCrc32Start), block[0])
        << "block at " << offset;
    runs.push_back(frame.payload.substr(offset + 8, block[1]));
    offset += 8 + block[1];
  }
  return runs;
}

// Each record along the chain, in chain order, decoded with the value codec (texts in the
// frame's encoding) and described by `describe`.
template <class Describe>
std::vector<std::string> ChainRecords(const std::string& path, Describe&& describe) {
  std::vector<std::string> described;
  for (const SPChainFrame& frame : ChainOf(path)) {
    const Client::TPTextEncoding encoding = frame.header.TypeSpecific[TPNoMeanValueFrame::kUtf8Byte - 24] != 0
                                                ? Client::TPTextEncoding::Utf8
                                                : Client::TPTextEncoding::Cp1252;
    TPValue* work = TPValue::NewNone(0, TPUTCTime(), 0x2000, Client::TPValueKind::Unspecified);
    work->type = static_cast<TPValueType>(0);
    for (const std::string& run : RecordRuns(frame)) {
      Common::TPMemoryStream records;
      records.Write(run.data(), static_cast<int64_t>(run.size()));
      records.SetPosition(0);
      while (records.Position() < records.Size()) {
        if (!Client::ReadValueDelta(work, records, encoding)) {
          ADD_FAILURE() << "a record that does not read in the frame at " << frame.position;
          break;
        }
        described.push_back(describe(*work));
      }
    }
    TPValue::Release(work);
  }
  return described;
}

// The labels of every record along the chain.
inline std::vector<std::string> ChainLabels(const std::string& path) {
  return ChainRecords(path, [](const TPValue& value) { return Label(value); });
}

// The lines of every record along the chain, as the checker prints them.
inline std::vector<std::string> ChainLines(const std::string& path) { return ChainRecords(path, OracleLine); }

// What tests/oracles/hdbcheck.py --values says of a file's no-mean chain.
struct SPCheckedChain {
  std::vector<std::string> frames;  // "nomeanframe ..." lines
  std::vector<std::string> blocks;  // "nomeanblock ..." lines
  std::vector<std::string> values;  // each value, in chain order
  TPHeldLines held;                 // the values a store holds after loading the chain
};

// The value lines ("<position> <index> <value>") of nomean lines, and what a store holds of them.
inline void TakeValueLines(const std::vector<std::string>& lines, const std::string& word, SPCheckedChain& chain) {
  for (const std::string& line : FrameTest::LinesOf(lines, word)) {
    size_t start = word.size() + 1;
    for (int skip = 0; skip < 2; ++skip) start = line.find(' ', start) + 1;
    const std::string value = line.substr(start);
    chain.values.push_back(value);
    long long channel = 0;
    long long time = 0;
    if (std::sscanf(value.c_str(), "%lld %*s %*d %*d %lld", &channel, &time) == 2) chain.held[{channel, time}] = value;
  }
}

// The store holds exactly the values of the lines, each as its line says.
inline void ExpectStoreHolds(const TPNoMeanValueContainer& store, const TPHeldLines& held) {
  EXPECT_EQ(store.GetValueCount(), held.size());
  for (const auto& [key, line] : held) {
    const TPValue* value = store.FindValue(key.first, key.second);
    EXPECT_EQ(value ? OracleLine(*value) : std::string("none"), line) << "channel " << key.first << " at " << key.second;
  }
}

// The checker accepts the file; the chain's values it decodes are those the codec decodes, the
// values it says a store holds are `added` (unless empty) and those a reopened store holds.
inline SPCheckedChain ExpectCheckerAgrees(const std::string& path, const TPHeldLines& added = {},
                                          std::vector<std::string> options = {}) {
  options.push_back("--values");
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path, options);
  SPCheckedChain chain;
  chain.frames = FrameTest::LinesOf(lines, "nomeanframe");
  chain.blocks = FrameTest::LinesOf(lines, "nomeanblock");
  TakeValueLines(lines, "nomean", chain);
  EXPECT_EQ(chain.values, ChainLines(path));
  if (!added.empty()) {
    EXPECT_EQ(chain.held, added);
  }
  Session reopened(path, false);
  EXPECT_EQ(reopened.loadResult, 0);
  ExpectStoreHolds(*reopened.store, chain.held);
  return chain;
}

// A new file whose chain holds the markers 0 .. count - 1, checked (but in an index file, whose
// chain the checker looks for in the mean file).
inline void WriteMarkerFile(const std::string& path, int count) {
  TPHeldLines added;
  {
    Session session(path);
    AddMarkers(session, 0, count);
    EXPECT_EQ(session.Save(), 0);
    added = session.added;
  }
  if (std::filesystem::path(path).extension() != ".hdi") ExpectCheckerAgrees(path, added);
}

// A read group of the database over [begin, end] for the channels, with a buffer of its own.
inline void AddReadGroup(HDB::TPHistoricalDataBase& db, int64_t groupId, int64_t begin, int64_t end,
                         const std::vector<int64_t>& channels, bool active = true) {
  Client::SPDataRequest request;
  request.BeginTime = At(begin);
  request.EndTime = At(end);
  request.Active = active ? 1 : 0;
  db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, groupId);
  ReadGroupTest::WriteReadRequest(db, groupId, channels, request, 0);
}

// The labels of what the group's buffer holds, taken out of it.
inline std::vector<std::string> TakeRead(HDB::TPHistoricalDataBase& db, int64_t groupId) {
  Common::TPValueList values;
  db.ReadValueBuffer(groupId, values);
  std::vector<std::string> labels;
  for (TPValue* value : values) {
    labels.push_back(Label(*value));
    TPValue::Release(value);
  }
  return labels;
}

// Whether an oracle script of the tests exists (some are written apart from the code).
inline bool OracleExists(const std::string& script) {
  return std::filesystem::exists(std::filesystem::path(MORVANE_ORACLE_DIR) / script);
}

}  // namespace NoMeanTest
