#pragma once
// Helpers of the configuration-log tests: a test part (a database file with its signature and
// header frame), a session of database, part and log that a test opens on a new or an
// existing file, a database that records what the log hands on to the following part,
// channels of known record sizes, the frames of a file read byte by byte, and configuration-log
// frames made by other writers (records from config_record.py, frames from configframes.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Config/TPChannel.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"
#include "support/ConfigTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/HexText.h"
#include "support/NoValuePart.h"
#include "support/Oracle.h"
#include "support/ValueFrameTestSupport.h"

namespace ConfigLogTest {

using Client::TPChannel;
using HDB::TPConfigLog;
using HDB::TPConfigLogFrame;

using ValueFrameTest::At;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;
inline constexpr int64_t kPartEnd = kStart + 86'400 * kSecond - 1;
// The record of a default channel: 228 fixed bytes, the rights mask, "Unknown" and "%f".
inline constexpr int64_t kDefaultRecordSize = 239;
inline constexpr int64_t kHeaderFramePosition = 32;
inline constexpr int64_t kFirstFramePosition = 352;

// A channel at its defaults with a change time, a name and a description (one reference).
inline TPChannel* NewChannel(int64_t id, int64_t changeNs, const std::string& name = "Unknown",
                             const std::string& description = {}) {
  auto* channel = new TPChannel(id, 0);
  channel->ChangeTime = At(changeNs);
  channel->Name = name;
  channel->Description = description;
  return channel;
}

inline void Release(TPChannel* channel) {
  if (channel) channel->ReleaseReference();
}

// A database driven by hand that records the configurations handed to AddChannelConfig.
class RecordingDataBase : public FrameTest::PumpedDataBase {
 public:
  struct SPHandedOn {
    int64_t channel;
    int64_t changeTime;
    int64_t group;
    TPUTCTime time;
  };
  bool AddChannelConfig(TPChannel* copy, int64_t group, const TPUTCTime& time) override {
    handedOn.push_back({copy->ID, copy->ChangeTime.count, group, time});
    copy->ReleaseReference();
    return true;
  }
  std::vector<SPHandedOn> handedOn;
};

// A part file of the tests: the index stream (writes may be made to fail) and its header
// frame, made new or loaded from the file.
class TestPart : public TestSupport::NoValuePart<FrameTest::FailingStream> {
 public:
  TestPart(HDB::TPHistoricalDataBase& db, const std::string& path, bool create) : NoValuePart(&db, path, create) {
    begin = kStart;
    end = kPartEnd;
    if (!create) headerLoad = header->LoadFromFile(0);
  }

  int headerLoad = 0;
};

// What Finish answers for a ticket that a fatal error dropped before it finished.
inline constexpr int kDropped = std::numeric_limits<int>::min();

// Runs the database's tickets until none is left; the result `ticket` handed on (the ticket
// itself when it is not above 0; kDropped when it never finished). The watch carries
// `argument`: a read's group makes it a step of that read, which its end reaches.
inline int Finish(FrameTest::PumpedDataBase& db, int ticket, int64_t argument = 0) {
  if (ticket <= 0) {
    db.RunAll();
    return ticket;
  }
  EngineTest::TicketWatch watch;
  db.CreateCommand(ticket, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &argument);
  db.RunAll();
  return watch.done.load() ? watch.result.load() : kDropped;
}

// Runs `load` (a store's LoadFromFile) behind a wait ticket that fails with `failure`; the
// result the load's ticket hands on.
template <class Load>
int LoadBehindFailedWait(FrameTest::PumpedDataBase& db, Load&& load, int failure = HDB::HDBERR_FRAME_READ) {
  EngineTest::Journal journal;
  EngineTest::JournalStep failing(journal, "open", failure);
  static constexpr int64_t kNoArgument = 0;
  const int wait = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, failing.Closure(), &kNoArgument);
  const int loading = load(wait);
  int gate = wait;
  db.SetCommandDone(&gate);
  return Finish(db, loading);
}

// Database, part and log of one opening of a file; the log loaded (or refused) when made.
// Everything goes at the end of the scope, the log first.
struct Session {
  explicit Session(const std::string& path, bool create = true, bool multiPart = false)
      : part(db, path, create), log(std::make_unique<TPConfigLog>(&db, &part)) {
    db.SetMultiPart(multiPart);
    if (create) {
      part.header->SaveToFile(0);
    }
    db.RunAll();
    loadResult = Finish(db, log->LoadFromFile(part.headerLoad));
  }
  ~Session() { log.reset(); }

  // Records a configuration; the log takes the reference when it answers true.
  bool Add(TPChannel* channel) {
    const bool taken = log->AddChannelConfig(channel);
    if (!taken) Release(channel);
    return taken;
  }
  // Saves the log and then the header, as a flush of the part does; the log save's result.
  int Save() {
    const int saved = Finish(db, log->SaveToFile(0));
    Finish(db, part.header->SaveToFile(0));
    return saved;
  }
  TPConfigLogFrame& Current() { return *log->GetCurrentFrame(); }
  // Names of the configurations valid at `time` for the channels, in order ("-" for none).
  std::string NameAt(int64_t channel, int64_t time) {
    TPChannel* found = log->GetChannelConfig(channel, At(time));
    const std::string name = found ? found->Name : "-";
    Release(found);
    return name;
  }

  RecordingDataBase db;
  TestPart part;
  std::unique_ptr<TPConfigLog> log;
  int loadResult = 0;
};

// A frame of the file as its header says, read byte by byte.
struct SPFileFrame {
  int64_t position = 0;
  HDB::SPFrameHeader header;
  std::string payload;  // the used part behind the header
};

inline HDB::SPFrameHeader HeaderOf(const std::string& bytes) {
  HDB::SPFrameHeader header;
  EXPECT_EQ(bytes.size(), sizeof header);
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
  return header;
}
inline HDB::SPFrameHeader HeaderAt(const std::string& path, int64_t position) {
  return HeaderOf(FrameTest::ReadBytes(path, position, sizeof(HDB::SPFrameHeader)));
}
inline HDB::SPFrameHeader HeaderAtStream(Common::TPFileStream& stream, int64_t position) {
  return HeaderOf(FrameTest::ReadBytes(stream, position, sizeof(HDB::SPFrameHeader)));
}

// The int64 at `offset` of the file (0 when the file is shorter).
inline int64_t ReadInt64(const std::string& path, int64_t offset) {
  int64_t value = 0;
  const std::string bytes = FrameTest::ReadBytes(path, offset, sizeof value);
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The header's first configuration-log position in the file.
inline int64_t FirstChainPosition(const std::string& path) { return ReadInt64(path, 96 + 32); }

// The chain of the file that starts at the position the file holds at `firstField`, along the
// next-frame links (at most `limit` frames).
inline std::vector<SPFileFrame> ChainFrom(const std::string& path, int64_t firstField, size_t limit) {
  std::vector<SPFileFrame> chain;
  for (int64_t position = ReadInt64(path, firstField); position != 0 && chain.size() < limit;) {
    SPFileFrame frame;
    frame.position = position;
    frame.header = HeaderAt(path, position);
    if (frame.header.UsedSize > HDB::kFrameHeaderSize) {
      frame.payload =
          FrameTest::ReadBytes(path, position + HDB::kFrameHeaderSize, frame.header.UsedSize - HDB::kFrameHeaderSize);
    }
    chain.push_back(frame);
    position = frame.header.NextFrame;
  }
  return chain;
}

// The type-5 chain of the file, from the header's position.
inline std::vector<SPFileFrame> ChainOf(const std::string& path, size_t limit = 64) {
  return ChainFrom(path, 96 + 32, limit);
}

// The channel records of an unpacked payload, in order (read with the channel model's reader).
inline std::vector<std::unique_ptr<TPChannel>> RecordsOf(const std::string& payload,
                                                        Client::TPTextEncoding encoding = Client::TPTextEncoding::Cp1252) {
  std::vector<std::unique_ptr<TPChannel>> records;
  Common::TPMemoryStream stream;
  stream.Write(payload.data(), static_cast<int64_t>(payload.size()));
  stream.SetPosition(0);
  while (stream.Position() < stream.Size()) {
    auto record = std::make_unique<TPChannel>(0, 0);
    if (!record->Read(stream, encoding)) {
      ADD_FAILURE() << "a record that does not read at " << stream.Position();
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// "id@changetime:name" of every record along the chain of the file, in chain order.
inline std::vector<std::string> ChainRecords(const std::string& path) {
  std::vector<std::string> found;
  for (const SPFileFrame& frame : ChainOf(path)) {
    for (const auto& record : RecordsOf(frame.payload))
      found.push_back(std::to_string(record->ID) + "@" + std::to_string(record->ChangeTime.count) + ":" + record->Name);
  }
  return found;
}

inline std::string Label(int64_t id, int64_t changeNs, const std::string& name = "Unknown") {
  return std::to_string(id) + "@" + std::to_string(changeNs) + ":" + name;
}

// The checker's lines "config <frame position> <index> <record fields>" of a good file, as a
// list of "id@changetime:name" in chain order (the fields read as config_record.py prints them:
// name=value, texts as hex of their UTF-8 bytes, times as hex of their 16 bytes).
inline std::vector<std::string> CheckedConfigs(const std::string& path) {
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
  std::vector<std::string> labels;
  for (const std::string& line : FrameTest::LinesOf(lines, "config")) {
    std::map<std::string, std::string> fields;
    size_t at = line.find(' ', line.find(' ') + 1);  // behind "config <position>"; the index has no '='
    while (at != std::string::npos) {
      const size_t start = at + 1;
      at = line.find(' ', start);
      const std::string token = line.substr(start, at == std::string::npos ? std::string::npos : at - start);
      const size_t equals = token.find('=');
      if (equals != std::string::npos) fields[token.substr(0, equals)] = token.substr(equals + 1);
    }
    const std::string time = TestSupport::BytesFromHex(fields["changetime"]);
    int64_t count = 0;
    if (time.size() >= sizeof count) std::memcpy(&count, time.data(), sizeof count);
    labels.push_back(fields["id"] + "@" + std::to_string(count) + ":" + TestSupport::BytesFromHex(fields["name"]));
  }
  return labels;
}

// A channel record of `version` made by config_record.py (hex of its bytes).
inline std::string OracleRecord(int version, bool utf8 = false) {
  std::vector<std::string> args{"channel", std::to_string(version)};
  if (utf8) args.push_back("utf8");
  const TestSupport::OracleResult result = TestSupport::RunOracle("config_record.py", args);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  return lines.empty() ? std::string() : TestSupport::BytesFromHex(lines.front());
}

// A configuration-log frame whose payload and header bytes another writer made.
class ForeignFrame : public FrameTest::TestFrame {
 public:
  ForeignFrame(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, const std::string& payload,
               uint32_t maximumSize, int16_t number, int64_t next, bool utf8, bool packed, bool full)
      : TestFrame(database, stream, static_cast<int>(maximumSize)) {
    SetContent(payload);
    ChangeHeader([&](HDB::SPFrameHeader& header) {
      header.FrameNumber = number;
      header.NextFrame = next;
      header.TypeSpecific[TPConfigLogFrame::kUtf8Byte - 24] = utf8 ? 1 : 0;
      header.TypeSpecific[TPConfigLogFrame::kPackedByte - 24] = packed ? 1 : 0;
      header.Full = full ? 1 : 0;
    });
  }

 protected:
  // The payload CRC of the test frame is left 0, as configuration-log frames have it.
  bool DoStoreToMemStream(int space) override {
    const bool encoded = TestFrame::DoStoreToMemStream(space);
    SetPayloadCrc(0);
    return encoded;
  }
};

// The description of one frame for WriteForeignFile.
struct SPForeignFrame {
  std::string payload;
  uint32_t maximumSize = 0;
  bool utf8 = false;
  bool packed = false;
  bool full = false;
  int nextIndex = -1;  // the frame of the list it links to; -1 none
};

// A database file whose header names a chain of the given frames, placed one behind the other
// from 352 on (frame i is numbered i); the positions.
inline std::vector<int64_t> WriteForeignFile(const std::string& path, const std::vector<SPForeignFrame>& frames) {
  std::vector<int64_t> positions;
  int64_t position = kFirstFramePosition;
  for (const SPForeignFrame& frame : frames) {
    positions.push_back(position);
    position = (position + frame.maximumSize + 15) / 16 * 16;
  }
  FrameTest::PumpedDataBase db;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
  HDB::WriteFileSignature(stream, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
  const auto header = TestSupport::FlushedHeader(&db, &stream);
  header->SetFirstConfigLogPosition(frames.empty() ? 0 : positions.front());
  header->SaveToFile(0);
  db.RunAll();
  for (size_t i = 0; i < frames.size(); ++i) {
    const SPForeignFrame& frame = frames[i];
    ForeignFrame written(&db, &stream, frame.payload, frame.maximumSize, static_cast<int16_t>(i),
                         frame.nextIndex < 0 ? 0 : positions[static_cast<size_t>(frame.nextIndex)], frame.utf8,
                         frame.packed, frame.full);
    written.SaveToFile(0);
    db.RunAll();
    EXPECT_EQ(written.GetPosition(), positions[i]);
  }
  return positions;
}

// Writes the single-file database configframes.py makes from a description.
inline bool GeneratedFile(const std::string& path, const std::string& description) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("configframes.py", {"file", path}, description);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.exitCode == 0;
}

}  // namespace ConfigLogTest
