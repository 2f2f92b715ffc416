// The writer that the killed-writer tests start and kill. It stores the databases' seeded
// stream (4 channels, 1 ms apart) into a new database "<base>" through a database that runs its
// own threads, in one of four layouts:
//   threefile   a multi-part database of 60 s three-file parts, driven through its directory
//               file (parts by GetWritePart, long-time means by GetWriteMeanPart through the
//               parts' means); a flush of the directory file behind every 50,000 values
//   singlefile  the same with single-file parts that roll over at 1 MiB
//   life-single a single-file database opened, flushed and closed through the database's
//               Open, Flush and Close; values stored through its file object; a flush behind
//               every 20,000 values
//   life-multi  the same with a multi-part database (three-file parts of a day)
// Through the descriptor it reports "F <n>" when it asks for a flush, "D <n>" when that flush
// reported success, "C <n>" when it asks for the close and "X <n>" when the database is closed
// (n: the values offered before). Any failure: "E <code>" and exit code 3. After `close after`
// flushes (0: never) it closes and ends; else it ends before stream index `values`. In the
// directory layouts a second session on an existing database starts at stream index `first`;
// with a `moving channel` and no kill asked for, it reports "M <n>" at the n-th write of a
// long-time mean file after which that channel's mean frame 1 lies at two places (it moved and
// its old place is not yet released), and "R <n>" at the n-th write after which it lies at one
// place again (the old one released): "write:<n>:.hdl" kills a like run right there.
// MORVANE_KILL_AFTER in its environment makes it kill itself inside a file step (see
// Platform::SetFileFaultsFromEnvironment). With a `file size limit` (life-cycle layouts) it sets
// RLIMIT_FSIZE to it and ignores SIGXFSZ before it opens anything, so that writes beyond the
// limit fail (EFBIG): a flush that reports 1 is reported "B <n>", and the writer stops storing
// once the database is no longer open, waits for the reports of its flushes, reports "P 1"
// when the database ended fatal (else "P 0"), the failure record's fatal errors "Z <n>" and
// lost values "L <n>", and ends. MORVANE_AWAIT_FLUSHES in its environment makes the life-cycle
// layouts let each flush end before storing goes on, as under a file size limit.
// A `part range` (ns, at least 1 s; 0: the layout's own) sets the span of the three-file parts of
// a new database (threefile, life-multi), and a `value step` (ns, at least 1 ms; 0: 1 ms) the
// time from one channel's value to the next one's: short parts of a sparser stream make hundreds
// of parts within a few flushes.
//   THDBKilledWriter <layout> <base> <seed> <report descriptor> <close after> <values>
//                    [<first> <moving channel> [<file size limit> [<part range> <value step>]]]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Config/TPChannel.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/FileSystem.h"
#include "support/CrashStreamSupport.h"
#include "support/CrashWriterSupport.h"

namespace {

using CrashWriter::Report;
using CrashWriter::RunAndWait;
using HDB::TPDataFile;
using HDB::TPFileDirFile;

constexpr int kValuesPerStep = 1000;
constexpr int64_t kPartRangeNs = 60'000'000'000;
constexpr int64_t kRollOverSize = 1 << 20;
constexpr int64_t kNoTotalLimit = int64_t{1} << 50;
constexpr int kStateWaits = 120'000;  // 1 ms each

// The shortest interval of long-time means (15 s): their files get new frames within minutes.
constexpr uint8_t kLongMeanCode = 4;

// A database that runs its own threads, set up as a multi-part one.
class MultiPartDataBase : public HDB::TPHistoricalDataBase {
 public:
  explicit MultiPartDataBase(bool singleFileParts) : TPHistoricalDataBase(1) {
    MultiPart = true;
    OnePartFiles = singleFileParts;
    MeanFilePrecision = kLongMeanCode;
  }
};

struct SPArguments {
  std::string layout;
  std::string base;
  uint64_t seed = 0;
  int descriptor = -1;
  int closeAfter = 0;
  int64_t values = 0;
  int64_t first = 0;
  int64_t movingChannel = 0;
  int64_t sizeLimit = 0;  // 0: none
  int64_t partRange = 0;  // 0: the layout's own
  CrashStream::TPShape shape = CrashStream::kDataBaseShape;
};

// Set when a value found no open database under a file size limit: storing ends.
std::atomic<bool> storingEnded{false};

// Counts the writes of long-time mean files as the kill seam does and reports the one after
// which the moving channel's mean frame 1 lies at two places, and the one after which it lies
// at one place again.
class MoveNotices : public Platform::FileFaults {
 public:
  MoveNotices(int descriptor, int64_t channel) : descriptor_(descriptor), channel_(channel) {}

  bool FailOpen(const std::string&) override { return false; }
  void Opened(const std::string& path, int handle, bool) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".hdl") == 0) {
      paths_[handle] = path;
    } else {
      paths_.erase(handle);  // the number now names another file
    }
  }
  void Written(int handle) override {
    std::string path;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      const auto named = paths_.find(handle);
      if (named == paths_.end()) return;
      path = named->second;
    }
    const int64_t count = ++writes_;
    if (released_.load()) return;
    const bool twice = CrashWriter::MeanFramePlaces(Bytes(path), channel_, 1).size() >= 2;
    if (twice && !moved_.exchange(true)) Report(descriptor_, 'M', count);
    if (!twice && moved_.load() && !released_.exchange(true)) Report(descriptor_, 'R', count);
  }

 private:
  static std::string Bytes(const std::string& path) {
    std::string bytes;
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (handle < 0) return bytes;
    if (fstat(handle, &info) == 0) {
      bytes.resize(static_cast<size_t>(info.st_size));
      const ssize_t read = pread(handle, bytes.data(), bytes.size(), 0);
      bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    }
    ::close(handle);
    return bytes;
  }

  const int descriptor_;
  const int64_t channel_;
  std::mutex lock_;
  std::map<int, std::string> paths_;  // guarded by lock_
  std::atomic<int64_t> writes_{0};
  std::atomic<bool> moved_{false};
  std::atomic<bool> released_{false};
};

[[noreturn]] void Fail(const SPArguments& arguments, int code) {
  Report(arguments.descriptor, 'E', code);
  std::_Exit(3);
}

// Stores values [offered, until) through the parts `partOf` hands out, on the database thread.
// A part that is still opening ends the step with its open ticket: the next step goes on.
int StoreStep(HDB::TPHistoricalDataBase& db, const SPArguments& arguments, const std::function<TPDataFile*(int64_t)>& partOf,
              int64_t& offered, int64_t until) {
  for (; offered < until; ++offered) {
    const int64_t time = CrashStream::TimeOf(offered, arguments.shape);
    TPDataFile* part = partOf(time);
    if (!part && arguments.sizeLimit > 0 && db.State.load() != HDB::dsOpen) {
      storingEnded = true;
      return 0;
    }
    if (!part) Fail(arguments, 10);
    if (!part->IsReady()) {
      if (part->GetOpenTicket() <= 0) Fail(arguments, 11);
      return part->GetOpenTicket();
    }
    Client::TPValue* value = CrashStream::Make(arguments.seed, offered, arguments.shape);
    if (part->AddValue(value)) continue;
    Client::TPValue::Release(value);
    if (arguments.sizeLimit <= 0 || db.State.load() == HDB::dsOpen) Fail(arguments, 12);
    storingEnded = true;
    return 0;
  }
  db.PublishValueMemoryDeltas();
  return 0;
}

// Stores values until `until`, step by step.
void Store(HDB::TPHistoricalDataBase& db, const SPArguments& arguments,
           const std::function<TPDataFile*(int64_t)>& partOf, int64_t& offered, int64_t until) {
  while (offered < until && !storingEnded.load()) {
    const int64_t stepEnd = std::min(until, offered + kValuesPerStep);
    if (RunAndWait(db, [&] { return StoreStep(db, arguments, partOf, offered, stepEnd); }) < 0) Fail(arguments, 13);
  }
}

// The multi-part layouts, driven through the directory file.
int RunDirectory(const SPArguments& arguments, bool singleFileParts) {
  constexpr int64_t kValuesPerFlush = 50'000;
  MultiPartDataBase db(singleFileParts);
  db.Resume();
  while (!db.Initialized.load()) std::this_thread::yield();
  std::unique_ptr<TPFileDirFile> file;
  const int opened = RunAndWait(db, [&] {
    file = std::make_unique<TPFileDirFile>(&db, arguments.base, singleFileParts);
    file->SetPartMeanPrecision(CrashStream::kMeanCode);
    if (singleFileParts) file->SetPartSizes(kRollOverSize, TPFileDirFile::kDefaultMaxPartSize, kNoTotalLimit);
    db.DataFile = file.get();
    return file->Open(0);
  });
  if (opened != 0) Fail(arguments, 20);
  RunAndWait(db, [&] {
    if (!file->IsWritable() || !file->GetHeader()) Fail(arguments, 21);
    file->GetHeader()->SetStoreLongtimeMeanValues(1);
    if (!singleFileParts) file->SetFileTimeRange(arguments.partRange != 0 ? arguments.partRange : kPartRangeNs);
    if (arguments.partRange != 0 && file->GetPartRange() != arguments.partRange) Fail(arguments, 24);
    return 0;
  });
  const auto partOf = [&](int64_t time) {
    TPDataFile* part = nullptr;
    file->GetWritePart(&time, &part);
    return part;
  };
  int flushes = 0;
  for (int64_t offered = arguments.first; offered < arguments.values;) {
    Store(db, arguments, partOf, offered, offered + kValuesPerFlush);
    Report(arguments.descriptor, 'F', offered);
    if (RunAndWait(db, [&] { return file->Flush(0); }) != 0) Fail(arguments, 22);
    Report(arguments.descriptor, 'D', offered);
    if (++flushes != arguments.closeAfter) continue;
    Report(arguments.descriptor, 'C', offered);
    if (RunAndWait(db, [&] { return file->Close(0, false); }) != 0) Fail(arguments, 23);
    Report(arguments.descriptor, 'X', offered);
    break;
  }
  RunAndWait(db, [&] {
    db.DataFile = nullptr;
    file.reset();
    return 0;
  });
  db.Stop();
  db.WaitFor();
  return 0;
}

// The result of a flush's progress report.
constexpr int64_t kFlushProgressReport = -2;

// Waits a bounded while for the database's state; false when it did not come.
bool AwaitState(HDB::TPWriteDataBase& db, HDB::TPDataBaseState state) {
  for (int i = 0; i < kStateWaits && db.State.load() != state; ++i) usleep(1000);
  return db.State.load() == state;
}

// Waits a bounded while for the reports of every flush asked for.
void AwaitReports(std::mutex& lock, const std::map<int64_t, int64_t>& covered) {
  for (int i = 0; i < kStateWaits; ++i) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      if (covered.empty()) return;
    }
    usleep(1000);
  }
}

// After storing ended under a file size limit: waits a bounded while for every flush's report
// and for the database to leave the open state, then reports how it ended.
void EndAtLimit(HDB::TPWriteDataBase& db, const SPArguments& arguments, std::mutex& lock,
                const std::map<int64_t, int64_t>& covered) {
  AwaitReports(lock, covered);
  if (db.State.load() != HDB::dsOpen) AwaitState(db, HDB::dsClosed);
  const bool fatal = db.State.load() == HDB::dsFatalError || db.PreviousState.load() == HDB::dsFatalError;
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  Report(arguments.descriptor, 'P', fatal ? 1 : 0);
  Report(arguments.descriptor, 'Z', record.FatalErrors);
  Report(arguments.descriptor, 'L', static_cast<int64_t>(record.TotalLostValues()));
}

// The life-cycle layouts: Open, Flush and Close of the database.
int RunLifeCycle(const SPArguments& arguments, bool multiPart) {
  constexpr int64_t kValuesPerFlush = 20'000;
  HDB::TPWriteDataBase db(1);
  std::mutex lock;
  std::map<int64_t, int64_t> covered;  // flush ID: the values offered before it
  // Under a file size limit, or when asked, each flush ends before storing goes on.
  const bool awaitEach = arguments.sizeLimit > 0 || std::getenv("MORVANE_AWAIT_FLUSHES") != nullptr;
  db.SetEventCallback([&](int64_t* id, int64_t* result, void*, int32_t) {
    // A flush still pending after 25 ticks reports its progress (-2); only its end counts.
    if (*result == kFlushProgressReport) return;
    const std::lock_guard<std::mutex> hold(lock);
    const auto flush = covered.find(*id);
    const bool failed = *result == 1 && arguments.sizeLimit > 0;
    if (flush == covered.end() || (*result != 0 && !failed)) Fail(arguments, 30);
    Report(arguments.descriptor, failed ? 'B' : 'D', flush->second);
    if (awaitEach) covered.erase(flush);
  });
  db.SetStoreLongtimeMeanValues(multiPart);
  db.Resume();
  while (!db.Initialized.load()) std::this_thread::yield();
  if (!db.Open(arguments.base, false, true, multiPart, false) || !AwaitState(db, HDB::dsOpen)) Fail(arguments, 31);
  if (arguments.partRange != 0) {
    db.SetFileTimeRange(arguments.partRange);
    if (db.FileTimeRange.load() != arguments.partRange) Fail(arguments, 35);
  }
  const auto partOf = [&](int64_t time) -> TPDataFile* {
    if (!multiPart) return db.SingleDataFile();
    TPDataFile* part = nullptr;
    if (TPFileDirFile* directory = db.DirectoryFile()) directory->GetWritePart(&time, &part);
    return part;
  };
  int flushes = 0;
  for (int64_t offered = 0; offered < arguments.values;) {
    Store(db, arguments, partOf, offered, offered + kValuesPerFlush);
    if (arguments.sizeLimit > 0 && (storingEnded.load() || db.State.load() != HDB::dsOpen)) break;
    {
      const std::lock_guard<std::mutex> hold(lock);
      Report(arguments.descriptor, 'F', offered);
      int64_t id = 0;
      if (db.Flush(&id) != -1 || id == 0) Fail(arguments, 32);
      covered[id] = offered;
    }
    // Under a file size limit the limit is then met at a known flush; a held write is then met
    // inside its flush in every run.
    if (awaitEach) AwaitReports(lock, covered);
    if (++flushes != arguments.closeAfter) continue;
    Report(arguments.descriptor, 'C', offered);
    if (!db.Close() || !AwaitState(db, HDB::dsClosed)) Fail(arguments, 33);
    Report(arguments.descriptor, 'X', offered);
    break;
  }
  if (arguments.sizeLimit > 0) EndAtLimit(db, arguments, lock, covered);
  if (db.State.load() == HDB::dsOpen && (!db.Close() || !AwaitState(db, HDB::dsClosed))) Fail(arguments, 34);
  db.Stop();
  db.WaitFor();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9 && argc != 10 && argc != 12) return 2;
  SPArguments arguments{argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]), std::atoi(argv[5]),
                        std::strtoll(argv[6], nullptr, 10)};
  if (argc >= 9) {
    arguments.first = std::strtoll(argv[7], nullptr, 10);
    arguments.movingChannel = std::strtoll(argv[8], nullptr, 10);
  }
  if (argc >= 10) arguments.sizeLimit = std::strtoll(argv[9], nullptr, 10);
  if (argc == 12) {
    arguments.partRange = std::strtoll(argv[10], nullptr, 10);
    const int64_t step = std::strtoll(argv[11], nullptr, 10);
    if (step != 0 && step < CrashStream::kDataBaseShape.channelStepNs) return 2;
    if (step != 0) arguments.shape.channelStepNs = step;
  }
  if (arguments.sizeLimit > 0) {
    const rlimit limit{static_cast<rlim_t>(arguments.sizeLimit), static_cast<rlim_t>(arguments.sizeLimit)};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  }
  if (!Platform::SetFileFaultsFromEnvironment()) return 2;
  std::unique_ptr<MoveNotices> notices;
  if (arguments.movingChannel != 0 && !std::getenv("MORVANE_KILL_AFTER")) {
    notices = std::make_unique<MoveNotices>(arguments.descriptor, arguments.movingChannel);
    Platform::SetFileFaults(notices.get());
  }
  HDB::HDBDataBaseStartup();
  Client::ChannelModelStartup();
  if (arguments.layout == "threefile" || arguments.layout == "singlefile") {
    const int result = RunDirectory(arguments, arguments.layout == "singlefile");
    Platform::SetFileFaults(nullptr);
    return result;
  }
  if (arguments.layout == "life-single" || arguments.layout == "life-multi") {
    return RunLifeCycle(arguments, arguments.layout == "life-multi");
  }
  return 2;
}
