// Damaged files: a single file and a database of three-file day parts with long-time means,
// written through the write path and closed, are copied and each copy damaged in one place: a
// seeded bit flip, a zeroed 4 KiB page or a truncation inside the signature or inside a frame of
// each kind a file holds, or the file emptied. The copy is read back read-only as the converter
// reads it: every value read back equals the written one, none twice; anything short of all
// values is reported (the open fails, a read ends negative, the database ends fatal, or an
// error is logged). The one exception: damage inside the payload of a variant-0 no-mean frame
// (it carries no CRC) may read back changed or missing; such rows are counted and printed. The copy's
// files are left byte-identical by the read-only open. HDB_FAULT_SEED sets the base seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HDB/File/THDBFileFrame.h"
#include "support/CrashStreamSupport.h"
#include "support/FaultCaseSupport.h"
#include "support/MarkerValueSupport.h"
#include "support/ReadBackSupport.h"
#include "support/ReadRangeTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TimeUnits.h"

using namespace TestTime;

namespace {

using ReadRangeTest::SPPasses;
using ReadRangeTest::TPChannelValues;
using StoringTest::ReadValue;

constexpr int64_t kDoubles = 0x3300000000000001;
constexpr int64_t kInts = 0x3300000000000002;
constexpr int64_t kTexts = 0x3300000000000003;
constexpr int64_t kMarkers = 0x3300000000000004;
const std::vector<int64_t> kConfigured{kDoubles, kInts, kTexts};
// The write path refuses markers: they are handed to the single file's part afterwards, on a
// channel without configuration, which a read names.
constexpr char kMarkersUnconfigured[] = "Channel 0x3300000000000004 has no configuration stored";
constexpr int64_t kPage = 4096;
constexpr int64_t kSignatureSize = 32;

int64_t Day(int day) { return TPUTCTime::FromParts(2021, 3, 10, 0, 0, 0, 0, 0, 0, true).count + day * kDay; }

// Doubles every 10 min, integers every 30 min and texts every hour over three days.
std::vector<Client::TPValue*> Values() {
  using Client::TPValue;
  const auto sample = Client::TPValueKind::Sample;
  std::vector<TPValue*> values;
  for (int64_t time = Day(0) + kMinute; time < Day(3); time += 10 * kMinute) {
    const int64_t n = (time - Day(0)) / kMinute;
    values.push_back(TPValue::NewDouble(kDoubles, ValueFrameTest::At(time), Client::TPValueState::ScalarPayload,
                                        sample, static_cast<double>(n) / 7));
    if (n % 30 == 1) {
      values.push_back(TPValue::NewInt64(kInts, ValueFrameTest::At(time), Client::TPValueState::ScalarPayload, sample,
                                         n * 1'000'003));
    }
    if (n % 60 == 1) {
      values.push_back(TPValue::NewText(kTexts, ValueFrameTest::At(time), 0, sample,
                                        "text " + std::to_string(n) + std::string(n % 13, 'x')));
    }
  }
  return values;
}

// Markers every two hours over the three days.
std::vector<Client::TPValue*> Markers() {
  std::vector<Client::TPValue*> markers;
  for (int64_t time = Day(0) + 2 * kMinute; time < Day(3); time += 2 * kHour) {
    markers.push_back(TestSupport::MarkerValue(kMarkers, ValueFrameTest::At(time), "marker " + std::to_string(time),
                                               (time - Day(0)) / kMinute));
  }
  return markers;
}

struct SPDataBase {
  const char* name;
  ReadRangeTest::SPDataBaseKind kind;
  const char* file;
};
const SPDataBase kDataBases[] = {
    {"single", {"single", false, false}, "line1.hds"},
    {"dayparts", {"dayparts", true, true}, "line1.hdd"},
};

// A frame as found by walking a file from behind its signature.
struct SPFrame {
  int64_t position;
  HDB::SPFrameHeader header;
};

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The frames of a file, one behind the other at 16-byte places from its signature on.
std::vector<SPFrame> WalkFrames(const std::string& bytes) {
  std::vector<SPFrame> frames;
  for (size_t position = kSignatureSize; position + HDB::kFrameHeaderSize <= bytes.size();) {
    SPFrame frame{static_cast<int64_t>(position), {}};
    std::memcpy(&frame.header, bytes.data() + position, sizeof frame.header);
    if (frame.header.FrameMarker != HDB::kFrameMarker || frame.header.MaximumSize < HDB::kFrameHeaderSize) break;
    frames.push_back(frame);
    position = (position + frame.header.MaximumSize + 15) / 16 * 16;
  }
  return frames;
}

// The payload of a variant-0 no-mean frame without payload CRC: a change there cannot be found.
bool Uncheckable(const SPFrame& frame) {
  return frame.header.FrameType == HDB::ftNoMeanValue && frame.header.Variant == 0 && frame.header.PayloadCrc == 0;
}

enum class Damage { None, Flip, ZeroPage, Truncate, Empty };

const char* DamageName(Damage damage) {
  switch (damage) {
    case Damage::None:
      return "none";
    case Damage::Flip:
      return "bit flip";
    case Damage::ZeroPage:
      return "zeroed page";
    case Damage::Truncate:
      return "truncation";
    default:
      return "empty file";
  }
}

// One row: a file kind (its extension), what in it (0 the signature, else a frame type), how.
struct SPRow {
  std::string extension;
  int target;
  Damage damage;
};

std::string RowText(const SPDataBase& db, const SPRow& row, uint64_t seed) {
  if (row.damage == Damage::None) return std::string(db.name) + " undamaged copy";
  const std::string what = row.damage == Damage::Empty ? std::string("file")
                           : row.target == 0           ? std::string("signature")
                                                       : "frame type " + std::to_string(row.target);
  return std::string(db.name) + " " + row.extension + " " + what + " " + DamageName(row.damage) + " seed " +
         std::to_string(seed);
}

// The files of a folder by extension, in name order.
std::map<std::string, std::vector<std::string>> FilesByExtension(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files[entry.path().extension().string()].push_back(entry.path().filename().string());
  }
  for (auto& [extension, names] : files) std::sort(names.begin(), names.end());
  return files;
}

// The rows of a database's files: every damage of the signature and of each frame type found,
// and the emptied file, per file kind.
std::vector<SPRow> Rows(const std::string& folder) {
  std::vector<SPRow> rows{{"", 0, Damage::None}};
  for (const auto& [extension, names] : FilesByExtension(folder)) {
    std::set<int> targets{0};
    for (const std::string& name : names) {
      for (const SPFrame& frame : WalkFrames(FileBytes(folder + "/" + name))) targets.insert(frame.header.FrameType);
    }
    for (const int target : targets) {
      for (const Damage damage : {Damage::Flip, Damage::ZeroPage, Damage::Truncate}) {
        rows.push_back({extension, target, damage});
      }
    }
    rows.push_back({extension, 0, Damage::Empty});
  }
  return rows;
}

// What a damage did: the file, the byte range it changed (truncation: from `begin` on) and
// whether that range meets an uncheckable payload.
struct SPDamageDone {
  std::string file;
  int64_t begin = 0;
  int64_t end = 0;
  bool uncheckable = false;
  bool changed = false;  // a byte of the file changed
};

// Damages one file of the row's kind in the folder, chosen with all places by `seed`.
SPDamageDone DamageCopy(const std::string& folder, const SPRow& row, uint64_t seed) {
  if (row.damage == Damage::None) return {};
  std::mt19937_64 random(seed);
  const std::vector<std::string> names = FilesByExtension(folder).at(row.extension);
  SPDamageDone done;
  // Among the files of the kind that hold the target.
  std::vector<std::pair<std::string, std::vector<SPFrame>>> holders;
  for (const std::string& name : names) {
    std::vector<SPFrame> frames;
    for (const SPFrame& frame : WalkFrames(FileBytes(folder + "/" + name))) {
      if (frame.header.FrameType == row.target) frames.push_back(frame);
    }
    if (row.target == 0 || !frames.empty()) holders.emplace_back(name, std::move(frames));
  }
  const auto& [name, frames] = holders.at(random() % holders.size());
  done.file = name;
  const std::string path = folder + "/" + name;
  std::string bytes = FileBytes(path);
  const std::vector<SPFrame> all = WalkFrames(bytes);
  int64_t first = 0;
  int64_t size = std::min<int64_t>(kSignatureSize, static_cast<int64_t>(bytes.size()));
  if (row.target != 0) {
    const SPFrame& frame = frames.at(random() % frames.size());
    first = frame.position;
    size = std::min<int64_t>(frame.header.UsedSize > 0 ? frame.header.UsedSize : HDB::kFrameHeaderSize,
                             static_cast<int64_t>(bytes.size()) - frame.position);
  }
  const int64_t offset = first + static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(size, 1)));
  switch (row.damage) {
    case Damage::Flip:
      bytes[static_cast<size_t>(offset)] ^= static_cast<char>(1 << (random() % 8));
      done.begin = offset;
      done.end = offset + 1;
      break;
    case Damage::ZeroPage:
      done.begin = offset / kPage * kPage;
      done.end = std::min<int64_t>(done.begin + kPage, static_cast<int64_t>(bytes.size()));
      std::fill(bytes.begin() + done.begin, bytes.begin() + done.end, '\0');
      break;
    case Damage::Truncate:
      done.begin = offset;
      done.end = static_cast<int64_t>(bytes.size());
      bytes.resize(static_cast<size_t>(offset));
      break;
    case Damage::Empty:
    case Damage::None:
      done.end = static_cast<int64_t>(bytes.size());
      bytes.clear();
      break;
  }
  if (row.damage == Damage::Flip || row.damage == Damage::ZeroPage) {
    for (const SPFrame& frame : all) {
      const int64_t payload = frame.position + HDB::kFrameHeaderSize;
      if (Uncheckable(frame) && done.begin < frame.position + frame.header.UsedSize && done.end > payload) {
        done.uncheckable = true;
      }
    }
  }
  done.changed = bytes != FileBytes(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return done;
}

// Values of the passes that were not written, or read more often than written; their text.
std::vector<std::string> WrongValues(const SPPasses& passes, const TPChannelValues& written) {
  std::vector<std::string> wrong;
  for (size_t pass = 0; pass < passes.values.size(); ++pass) {
    for (const auto& [channel, values] : passes.values[pass]) {
      const auto found = written.find(channel);
      std::vector<ReadValue> left = found == written.end() ? std::vector<ReadValue>{} : found->second;
      for (const ReadValue& value : values) {
        const auto same = std::find(left.begin(), left.end(), value);
        if (same != left.end()) {
          left.erase(same);
          continue;
        }
        wrong.push_back("pass " + std::to_string(pass) + " channel " + std::to_string(channel) + " time " +
                        std::to_string(value.time) + " type " + std::to_string(value.type) + " payload size " +
                        std::to_string(value.payload.size()));
      }
    }
  }
  return wrong;
}

// The channels of the written values.
std::vector<int64_t> ChannelsOf(const TPChannelValues& written) {
  std::vector<int64_t> channels;
  for (const auto& [channel, values] : written) channels.push_back(channel);
  return channels;
}

// Every pass gave every written value of its channels; the read of all channels takes those of
// the channel list, which names the configured ones.
bool AllRead(const SPPasses& passes, const TPChannelValues& written) {
  TPChannelValues configured;
  for (const int64_t channel : kConfigured) configured[channel] = written.at(channel);
  if (passes.values[0] != configured) return false;
  size_t pass = 1;
  for (const auto& [channel, values] : written) {
    if (passes.values[pass++] != TPChannelValues{{channel, values}}) return false;
  }
  return true;
}

// The values read of each channel against those written: "<channel> <read>/<written>" per pass.
std::string ReadCounts(const SPPasses& passes, const TPChannelValues& written) {
  std::string text;
  for (size_t pass = 0; pass < passes.values.size(); ++pass) {
    text += "pass " + std::to_string(pass) + ":";
    for (const auto& [channel, values] : written) {
      const auto found = passes.values[pass].find(channel);
      const size_t read = found == passes.values[pass].end() ? 0 : found->second.size();
      if (pass == 0 || read > 0) text += " " + std::to_string(read) + "/" + std::to_string(values.size());
    }
    text += "; ";
  }
  return text;
}

// Errors the log received.
size_t LoggedErrors(TestSupport::RecordingLog& log, std::string* first) {
  size_t count = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.priority > LOG_ERROR || entry.text.find(kMarkersUnconfigured) != std::string::npos) continue;
    if (count++ == 0) *first = entry.text;
  }
  return count;
}

// Counts over the rows.
struct SPTally {
  int intact = 0;       // every value read back, nothing reported
  int reported = 0;     // damage reported, what was read back right
  int uncheckable = 0;  // values changed or missing from a payload without CRC
};

// The two databases, written once for the suite.
class DamagedFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const SPDataBase& db : kDataBases) {
      auto& made = Made()[db.name];
      made.dir = std::make_unique<TestSupport::TempDir>();
      const std::string path = made.dir->Path(db.file);
      made.written = ReadRangeTest::WriteDataBase(path, db.kind, Values(), kConfigured, kConfigured);
      if (db.kind.multiPart) continue;
      const std::vector<Client::TPValue*> markers = Markers();
      for (const Client::TPValue* marker : markers) {
        ReadValue read = StoringTest::Describe(*marker);
        read.state &= ~ReadRangeTest::kHoldingBits;
        made.written[kMarkers].push_back(read);
      }
      ReadRangeTest::AddMarkers(path, markers);
    }
  }
  static void TearDownTestSuite() { Made().clear(); }

  struct SPMade {
    std::unique_ptr<TestSupport::TempDir> dir;
    TPChannelValues written;
  };
  static std::map<std::string, SPMade>& Made() {
    static std::map<std::string, SPMade> made;
    return made;
  }

  // Runs every row of every database under the seeds base .. base + seeds - 1.
  static void RunRows(uint64_t base, int seeds) {
    for (const SPDataBase& db : kDataBases) {
      const SPMade& made = Made().at(db.name);
      const std::vector<SPRow> rows = Rows(made.dir->Root());
      SPTally tally;
      for (int round = 0; round < seeds; ++round) {
        for (size_t n = 0; n < rows.size(); ++n) {
          if ((rows[n].damage == Damage::Empty || rows[n].damage == Damage::None) && round > 0) continue;
          const uint64_t seed = CrashStream::Mix(base + static_cast<uint64_t>(round), n);
          RunRow(db, made, rows[n], seed, tally);
        }
      }
      std::printf("[ damaged  ] %s: %zu rows x %d seeds (base %llu): %d intact, %d reported, %d uncheckable\n",
                  db.name, rows.size(), seeds, static_cast<unsigned long long>(base), tally.intact, tally.reported,
                  tally.uncheckable);
    }
  }

  static void RunRow(const SPDataBase& db, const SPMade& made, const SPRow& row, uint64_t seed, SPTally& tally) {
    const std::string text = RowText(db, row, seed);
    SCOPED_TRACE(text);
    TestSupport::TempDir copy;
    for (const auto& entry : std::filesystem::directory_iterator(made.dir->Root())) {
      std::filesystem::copy_file(entry.path(), copy.Path(entry.path().filename().string()));
    }
    const SPDamageDone done = DamageCopy(copy.Root(), row, seed);
    const std::string where = done.file + " bytes " + std::to_string(done.begin) + "-" + std::to_string(done.end);
    const auto before = FaultCase::FolderBytes(copy.Root());
    TestSupport::ScopedRecordingLog log;
    const std::vector<int64_t> channels = ChannelsOf(made.written);
    SPPasses passes(channels.size());
    const ReadBack::SPReadBack back =
        ReadBack::ReadDataBase(copy.Path(db.file), db.kind.multiPart, channels,
                               [&](int pass, Client::TPValue* value) { passes.Take(pass, value); });
    FaultCase::ExpectUnchanged(before, copy.Root());
    std::string firstError;
    const size_t errors = LoggedErrors(log, &firstError);
    const bool reported = !back.opened || back.Damaged() || errors > 0;
    std::printf("[ damaged  ] %s: %s%s, %s\n", text.c_str(), where.c_str(), done.changed ? "" : " (no byte changed)",
                !reported ? "nothing reported"
                : !back.opened ? ("open failed: " + firstError).c_str()
                               : ("read result " + std::to_string(back.all.result) + ", fatal " +
                                  std::to_string(back.fatal) + ", " + std::to_string(errors) + " errors: " + firstError)
                                     .c_str());
    // No read was given up on.
    EXPECT_TRUE(!back.all.started || back.all.finished) << where;
    for (const ReadBack::SPRead& read : back.single) EXPECT_TRUE(!read.started || read.finished) << where;
    const std::vector<std::string> wrong = WrongValues(passes, made.written);
    if (done.uncheckable && (!wrong.empty() || (!reported && !AllRead(passes, made.written)))) {
      ++tally.uncheckable;
      std::printf("[ damaged  ] %s: values changed or missing from a payload without CRC (%s): %s\n", text.c_str(),
                  where.c_str(), ReadCounts(passes, made.written).c_str());
      return;
    }
    EXPECT_TRUE(wrong.empty()) << where << ": " << wrong.size() << " wrong values read back, first "
                               << (wrong.empty() ? "" : wrong.front()) << (reported ? " (damage reported)" : "");
    EXPECT_TRUE(row.damage != Damage::None || !reported) << "the undamaged copy reported " << firstError;
    if (reported) {
      ++tally.reported;
      return;
    }
    EXPECT_TRUE(AllRead(passes, made.written)) << where << ": values missing without a report";
    EXPECT_TRUE(back.Complete()) << where;
    ++tally.intact;
  }
};

TEST_F(DamagedFiles, EveryDamageReadsBackRightOrIsReported) {
  RunRows(FaultCase::FaultSeed(1), FaultCase::FaultScale());
}

class DamagedFilesSlow : public DamagedFiles {};

TEST_F(DamagedFilesSlow, EveryDamageReadsBackRightOrIsReportedUnderMoreSeeds) {
  RunRows(FaultCase::FaultSeed(1) + 1, FaultCase::CampaignRuns(8, 2));
}

}  // namespace
