#pragma once
// Helpers of the directory-file tests: a multi-part database whose threads the test plays, with
// its directory file in a fresh folder, opened, flushed and closed through it; times of the
// examples; values stored through the part lookup; the bytes of the directory file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HDB/Parts/THDBFileDirFile.h"
#include "support/DataFileTestSupport.h"
#include "support/TempDir.h"

namespace FileDirTest {

using DataFileTest::Outcome;
using DataFileTest::RunChain;
using HDB::TPDataFile;
using HDB::TPFileDirFile;
using HDB::TPMeanValueFile;

inline constexpr int64_t kSecondNs = 1'000'000'000;
inline constexpr int64_t kMinuteNs = 60 * kSecondNs;
inline constexpr int64_t kDayNs = 86'400 * kSecondNs;
// 2011-07-21 00:00:00 UTC and 1990-01-01 00:00:00 UTC as counts since 1979-12-30.
inline constexpr int64_t kJuly21 = 11'526 * kDayNs;
inline constexpr int64_t kJan1990 = 3'655 * kDayNs;
inline int64_t Clock(int hours, int minutes, int seconds) {
  return ((hours * 60 + minutes) * 60 + seconds) * kSecondNs;
}

// How the database is set up.
struct DirKind {
  bool singleFileParts = false;
  bool readOnly = false;
  bool longMeans = false;  // the header asks for long-time mean parts
};

// A multi-part database whose threads the test plays, with its directory file "line1" in a
// fresh folder (or in `folder`).
class DirDataBase : public DataFileTest::PartDataBase {
 public:
  explicit DirDataBase(const DirKind& kind, const std::string& folder)
      : PartDataBase({.multiPart = true, .onePartFiles = kind.singleFileParts, .readOnly = kind.readOnly}),
        name(folder + "/line1"),
        kind_(kind) {
    MakeFile();
  }
  ~DirDataBase() override { CloseNow(); }

  // The database reaches the directory file as its file object (not owned: cleared before the
  // file goes).
  void MakeFile() {
    file = std::make_unique<TPFileDirFile>(this, name, kind_.singleFileParts);
    DataFile = file.get();
  }
  Outcome Open() {
    const Outcome outcome = RunChain(*this, [&] { return file->Open(0); });
    if (kind_.longMeans && file->GetHeader() && file->IsWritable()) file->GetHeader()->SetStoreLongtimeMeanValues(1);
    return outcome;
  }
  Outcome Flush() { return RunChain(*this, [&] { return file->Flush(0); }); }
  Outcome Close(bool aborting = false) { return RunChain(*this, [&] { return file->Close(0, aborting); }); }
  // Closes, without a flush, and destroys the directory file.
  void CloseNow() {
    DataFile = nullptr;
    file.reset();
  }
  // A fresh object on the same files, opened.
  Outcome Reopen() {
    CloseNow();
    MakeFile();
    return Open();
  }

  // The part for writing at `time`, with its open chain run; null when none.
  TPDataFile* WritePart(int64_t time) {
    TPDataFile* part = nullptr;
    file->GetWritePart(&time, &part);
    RunAll();
    return part;
  }
  // Stores a float through the part of its time; false when no part took it.
  bool Store(int64_t channel, int64_t time, float number) {
    TPDataFile* part = WritePart(time);
    if (!part) return false;
    Client::TPValue* value = ValueContainerTest::Float(channel, time, number);
    if (part->AddValue(value)) return true;
    Client::TPValue::Release(value);
    return false;
  }
  // The part for reading at `time` (limit and towards as given, the time by default).
  TPDataFile* ReadPart(int64_t time, int64_t limit, int64_t towards) {
    TPDataFile* part = nullptr;
    file->GetReadPart(0, &time, &limit, &towards, &part);
    RunAll();
    return part;
  }
  // The long-time mean part for reading at `time`, with its open chain run; null when none.
  TPMeanValueFile* ReadMeanPart(int64_t time) {
    TPMeanValueFile* part = nullptr;
    file->GetReadMeanPart(0, &time, &time, &time, &part);
    RunAll();
    return part;
  }
  TPMeanValueFile* WriteMeanPart(int64_t time) {
    TPMeanValueFile* part = nullptr;
    file->GetWriteMeanPart(&time, &part);
    RunAll();
    return part;
  }

  const std::string name;
  std::unique_ptr<TPFileDirFile> file;

 private:
  DirKind kind_;
};

// What a walk over the parts read: each value as {channel, time, number}, and the begins of the
// parts it read from.
struct SPWalkedValue {
  int64_t channel;
  int64_t time;
  float number;
  bool operator==(const SPWalkedValue&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const SPWalkedValue& value) {
  return out << value.channel << "@" << value.time << "=" << value.number;
}
struct SPPartWalk {
  std::vector<SPWalkedValue> values;
  std::vector<int64_t> partBegins;
};

// Reads the raw values of `channels` over [from, to] part by part, as the read path walks the
// directory: the part for the time (at or after it, up to `to`), its values handed to a read
// group and drained, then on at that part's end + 1 ns. The values come in the order read.
inline SPPartWalk ReadAcrossParts(DirDataBase& db, const std::vector<int64_t>& channels, int64_t from, int64_t to) {
  constexpr int64_t kWalkGroup = 0x7A1C;
  ValueContainerTest::AddReadGroup(db, kWalkGroup, channels, {.begin = from, .end = to});
  SPPartWalk walk;
  for (int64_t time = from; time <= to;) {
    TPDataFile* part = db.ReadPart(time, time, to);
    if (!part) break;
    walk.partBegins.push_back(part->GetBegin());
    const Outcome read = RunChain(db, [&] { return part->ReadValues(0, kWalkGroup); });
    EXPECT_GE(read.result, 0) << "part " << part->GetBegin();
    for (Client::TPValue* value : ValueContainerTest::Drain(db, kWalkGroup)) {
      walk.values.push_back({value->channelId, value->timeNs, static_cast<float>(value->GetDouble())});
      Client::TPValue::Release(value);
    }
    if (part->GetEnd() >= to) break;
    time = part->GetEnd() + 1;
  }
  db.DeleteReadGroup(kWalkGroup);
  return walk;
}

// Expects the independent checker's database mode to accept the database of the directory file
// `path` (parts made without means); its lines.
inline std::vector<std::string> ExpectGoodDatabase(const std::string& path,
                                                   std::vector<std::string> options = {"--mean-code", "0"}) {
  std::vector<std::string> args{"--database", path};
  args.insert(args.end(), options.begin(), options.end());
  const TestSupport::OracleResult result = TestSupport::RunOracle("hdbcheck.py", args);
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "ok") << path << ": " << result.output;
  return lines;
}

// The begins and ends of the listed data parts, in begin order.
inline std::vector<std::pair<int64_t, int64_t>> ListedData(const TPFileDirFile& file) {
  std::vector<std::pair<int64_t, int64_t>> listed;
  for (const auto& [begin, entry] : file.DataParts().Entries) listed.emplace_back(entry.Begin, entry.End);
  return listed;
}

// The little-endian integer of `size` bytes at `offset` of the bytes.
inline int64_t IntAt(const std::string& bytes, size_t offset, size_t size) {
  int64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, size);
  return value;
}

}  // namespace FileDirTest
