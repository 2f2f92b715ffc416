// The engine's writes side by side with SQLite (a table keyed by channel and time and, where
// every channel runs at one rate, a wide table of one row an instant), HDF5 (when built with it)
// and raw pwrite of the engine's own bytes, then the engine's reads of what it wrote side by side
// with SQLite's and HDF5's reads of theirs.
// The parent runs every contender in a fresh child of this program (posix_spawn), in rotated
// order over the rounds, and prints a Markdown report and a CSV. A child prints one line of
// figures. Every contender computes the same seeded stream of values inline, time-major as an
// acquisition delivers it.
//
//   hdb_engine_bench [--quick] [--scale f] [--rounds n] [--folder dir] [--csv file] [--allow-tmpfs]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#ifdef MORVANE_BENCH_HDF5
#include <hdf5.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "BenchStatistics.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "PassTimedDataBase.h"
#include "Morvane/MemoryTier.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Client::TPValue;

constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kSecondNs = 1'000 * kMsNs;
constexpr int64_t kDayNs = 86'400 * kSecondNs;
// 2011-07-21 00:00 UTC in the engine's count (ns since 1979-12-30 00:00 UTC).
constexpr int64_t kMidnight = 11'526LL * kDayNs;
constexpr int64_t kChannelBase = 0x4000000000000000;
constexpr uint64_t kSeed = 0x5eed'2026'1214ULL;
constexpr int kBufferValues = 1'000;
constexpr int kBlockSamples = 1'000;

// ---- The seeded stream ----

enum class Kind : uint8_t { Float, Double, Int64, Bool, Text8, TextUtf8, Block };

struct ChannelPlan {
  Kind kind;
  int64_t periodNs;
};

struct Workload {
  std::string name;
  bool multiPart = false;
  int64_t begin = 0;
  int64_t end = 0;  // exclusive
  int64_t step = 0;
  std::vector<ChannelPlan> channels;
};

Workload MakeWorkload(const std::string& name, double scale) {
  Workload w;
  w.name = name;
  if (name == "W1") {
    const auto count = std::max<int64_t>(1, std::llround(1'000'000 * scale));
    w.begin = kMidnight + 8 * 3'600 * kSecondNs;
    w.end = w.begin + count * kMsNs;
    w.step = kMsNs;
    w.channels.assign(100, {Kind::Float, kMsNs});
    return w;
  }
  // W2: one hour across a UTC midnight, into day parts.
  w.multiPart = true;
  const int64_t duration = std::max<int64_t>(2 * kSecondNs, std::llround(3'600.0 * scale) * kSecondNs);
  w.begin = kMidnight - duration / 2 / kSecondNs * kSecondNs;
  w.end = w.begin + duration;
  w.step = 10 * kMsNs;
  const std::pair<ChannelPlan, int> groups[] = {
      {{Kind::Double, 10 * kMsNs}, 20}, {{Kind::Int64, 10 * kMsNs}, 10}, {{Kind::Bool, 2 * kSecondNs}, 5},
      {{Kind::Text8, kSecondNs}, 5},    {{Kind::TextUtf8, kSecondNs}, 5}, {{Kind::Block, kSecondNs}, 5},
  };
  for (const auto& [plan, count] : groups) w.channels.insert(w.channels.end(), count, plan);
  return w;
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Sample {
  int64_t channel = 0;
  int64_t time = 0;
  Kind kind = Kind::Float;
  double number = 0;      // Float, Double
  int64_t integer = 0;    // Int64, Bool
  std::string text;       // Text8, TextUtf8 (UTF-8)
  std::vector<int32_t> block;  // Block: raw samples
};

// Calls `sink` for every value of the workload, time-major: every channel at t, then the next
// instant. A pure function of the workload and the seed.
template <class Sink>
uint64_t Generate(const Workload& w, Sink&& sink) {
  std::vector<double> walk(w.channels.size(), 0.0);
  Sample sample;
  uint64_t count = 0;
  for (int64_t t = w.begin; t < w.end; t += w.step) {
    const int64_t since = t - w.begin;
    for (size_t c = 0; c < w.channels.size(); ++c) {
      const ChannelPlan& plan = w.channels[c];
      if (since % plan.periodNs != 0) continue;
      const uint64_t h = Mix(kSeed ^ (static_cast<uint64_t>(c) << 48) ^ static_cast<uint64_t>(since));
      sample.channel = kChannelBase + 1 + static_cast<int64_t>(c);
      sample.time = t;
      sample.kind = plan.kind;
      switch (plan.kind) {
        case Kind::Float:
        case Kind::Double:
          walk[c] += static_cast<double>(static_cast<int64_t>(h % 2'001) - 1'000) * 1e-4;
          sample.number = walk[c];
          break;
        case Kind::Int64:
          sample.integer = static_cast<int64_t>(h >> 20) - (int64_t{1} << 42);
          break;
        case Kind::Bool:
          sample.integer = static_cast<int64_t>(h & 1);
          break;
        case Kind::Text8:
        case Kind::TextUtf8: {
          const size_t length = 8 + h % 57;
          sample.text.clear();
          uint64_t bits = h;
          for (size_t i = 0; i < length; ++i) {
            if (i % 10 == 0) bits = Mix(bits);
            if (plan.kind == Kind::TextUtf8 && bits % 7 == 0) {
              sample.text += "\xc3\xa4";  // a-umlaut
            } else {
              sample.text += static_cast<char>('a' + bits % 26);
            }
            bits /= 26;
          }
          break;
        }
        case Kind::Block: {
          sample.block.resize(kBlockSamples);
          int32_t level = static_cast<int32_t>(h % 1'000);
          uint64_t bits = h;
          for (int32_t& raw : sample.block) {
            bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
            level += static_cast<int32_t>((bits >> 60) & 7) - 3;
            raw = level;
          }
          break;
        }
      }
      sink(sample);
      ++count;
    }
  }
  return count;
}

// The index of a channel of the stream.
size_t ChannelIndex(int64_t channel) { return static_cast<size_t>(channel - kChannelBase - 1); }

// ---- Figures of a child ----

struct Figures {
  std::map<std::string, double> values;
  std::string Line() const {
    std::ostringstream out;
    out << "RESULT";
    for (const auto& [key, value] : values) out << ' ' << key << '=' << value;
    return out.str();
  }
  static Figures Parse(const std::string& text) {
    Figures f;
    const size_t at = text.rfind("RESULT");
    if (at == std::string::npos) return f;
    std::istringstream in(text.substr(at + 6));
    std::string pair;
    while (in >> pair) {
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) f.values[pair.substr(0, eq)] = std::strtod(pair.c_str() + eq + 1, nullptr);
    }
    return f;
  }
};

double Seconds(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

void AddUsage(Figures& f) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  f.values["cpu_s"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  f.values["rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The CPU time in seconds of this process's thread `tid` (user and kernel: its schedstat's time
// on a CPU, else its stat's clock ticks); -1 when the thread is gone or its name does not start
// with `name`.
double ThreadCpuSeconds(uint32_t tid, const std::string& name) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream commFile(task + "/comm");
  std::string comm;
  if (!std::getline(commFile, comm) || comm.rfind(name, 0) != 0) return -1;
  std::ifstream schedstat(task + "/schedstat");
  unsigned long long runNs = 0;
  if (schedstat >> runNs) return static_cast<double>(runNs) * 1e-9;
  std::ifstream statFile(task + "/stat");
  std::string stat;
  std::getline(statFile, stat);
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream in(stat.substr(nameEnd + 1));
  std::vector<std::string> fields;  // from field 3 on: utime is field 14, stime field 15
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.size() < 13) return -1;
  const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes on disk (allocated blocks) and logical bytes of every file under `folder`.
std::pair<uint64_t, uint64_t> FolderBytes(const std::string& folder) {
  uint64_t disk = 0;
  uint64_t logical = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
    disk += static_cast<uint64_t>(st.st_blocks) * 512;
    logical += static_cast<uint64_t>(st.st_size);
  }
  return {disk, logical};
}

void AddFolder(Figures& f, const std::string& folder) {
  const auto [disk, logical] = FolderBytes(folder);
  const double values = std::max(1.0, f.values["values"]);
  f.values["disk_bytes_per_value"] = static_cast<double>(disk) / values;
  f.values["logical_bytes_per_value"] = static_cast<double>(logical) / values;
}

using BenchSupport::Percentile;

// ---- Generator only ----

Figures RunGenerator(const Workload& w) {
  Figures f;
  double sum = 0;
  const auto start = Clock::now();
  const uint64_t count = Generate(w, [&](const Sample& s) {
    sum += s.number + static_cast<double>(s.integer) + static_cast<double>(s.text.size() + s.block.size());
  });
  f.values["seconds"] = Seconds(start);
  f.values["values"] = static_cast<double>(count);
  f.values["checksum"] = sum;
  f.values["ok"] = 1;
  AddUsage(f);
  return f;
}

// ---- The engine, driven as the converter drives it ----

class BenchDataBase : public BenchSupport::PassTimedDataBase {
 public:
  BenchDataBase() : PassTimedDataBase(0) {
    SetEventCallback([this](int64_t* id, int64_t* result, void*, int32_t) {
      const std::lock_guard<std::mutex> hold(lock_);
      reports_[*id] = *result;
    });
  }
  // The report of flush `id`; -1 while none came.
  int64_t Report(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = reports_.find(id);
    return found == reports_.end() ? -1 : found->second;
  }
  bool AnyReportFailed() {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(reports_.begin(), reports_.end(), [](const auto& r) { return r.second != 0; });
  }
  int64_t QueueBytes() const { return AddQueueBytes.load(std::memory_order_relaxed); }

 private:
  std::mutex lock_;
  std::map<int64_t, int64_t> reports_;
};

void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TPValue* MakeValue(const Sample& s) {
  TPUTCTime stamp = TPUTCTime::MinTime();
  stamp.count = s.time;
  const uint64_t scalar = Client::TPValueState::ScalarPayload;
  const auto kind = Client::TPValueKind::Sample;
  switch (s.kind) {
    case Kind::Float:
      return TPValue::NewFloat(s.channel, stamp, scalar, kind, static_cast<float>(s.number));
    case Kind::Double:
      return TPValue::NewDouble(s.channel, stamp, scalar, kind, s.number);
    case Kind::Int64:
      return TPValue::NewInt64(s.channel, stamp, scalar, kind, s.integer);
    case Kind::Bool:
      return TPValue::NewBool(s.channel, stamp, scalar, kind, s.integer != 0);
    case Kind::Text8:
      return TPValue::NewText(s.channel, stamp, 0, kind, s.text);
    case Kind::TextUtf8: {
      std::u16string wide;
      for (size_t i = 0; i < s.text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(s.text[i]);
        if (byte == 0xc3 && i + 1 < s.text.size()) {
          wide += static_cast<char16_t>(0xc0 | (static_cast<unsigned char>(s.text[++i]) & 0x3f));
        } else {
          wide += static_cast<char16_t>(byte);
        }
      }
      return TPValue::NewWideText(s.channel, stamp, 0, kind, wide);
    }
    case Kind::Block: {
      std::vector<int32_t> raw = s.block;
      auto* block = new Client::TPBlockTimeValue(7, 1, nullptr, 0, -1, static_cast<uint32_t>(raw.size()),
                                                 kSecondNs / kBlockSamples, 0.01f, 0.0f, raw.data());
      return TPValue::NewBlockTime(s.channel, stamp, 0, block);
    }
  }
  return nullptr;
}

// The value counts in the headers of the database's single file or part index files.
int64_t StoredValueCount(const std::string& folder) {
  int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".hds" && extension != ".hdi") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    int64_t count = 0;
    in.seekg(32 + 64);  // signature, frame header; the payload starts with the value count
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    total += count;
  }
  return total;
}

enum class EngineMode { Buffer, Value, NoMeans };

// What the database thread's system name starts with.
constexpr const char* kDataBaseThreadName = "HDBThread";

// Opens the workload's database in the folder as the converter does and waits; true when open.
bool OpenDataBase(HDB::TPWriteDataBase& db, const Workload& w, const std::string& folder, bool readOnly) {
  db.LowPriorityIO = true;
  db.UnloadAfterUse = true;
  db.Open(folder + "/db" + (w.multiPart ? ".hdd" : ".hds"), readOnly, !readOnly, w.multiPart, false);
  WaitFor([&] {
    const HDB::TPDataBaseState state = db.State.load();
    return state == HDB::dsOpen || state == HDB::dsFatalError || (state == HDB::dsClosed && db.GetOpenTicketId() == 0);
  });
  return db.State.load() == HDB::dsOpen;
}

// Ends the database's thread after the close; its failure record.
HDB::SPFailureRecord StopDataBase(HDB::TPWriteDataBase& db) {
  db.Stop();
  WaitFor([&] { return !db.Initialized.load(); });
  db.WaitFor();
  return db.GetFailureRecord();
}

Figures RunEngine(const Workload& w, const std::string& folder, EngineMode mode) {
  Figures f;
  HDB::HDBWriteStartup();
  Common::EnableThreadMemCache(true);
  const int tier = Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), false);
  Morvane::ApplyMemoryTier(tier);
  f.values["tier"] = tier;
  const bool means = mode != EngineMode::NoMeans;
  uint64_t handed = 0;
  uint64_t refused = 0;
  uint64_t counted = 0;  // what the headers count of the values: a block counts its samples
  double waitSeconds = 0;
  double peakQueue = 0;
  double peakValueMemory = 0;
  double dbThreadCpu = -1;
  bool ok = true;
  HDB::SPFailureRecord record;
  std::vector<double> passes;
  {
    BenchDataBase db;
    db.Resume();
    WaitFor([&] { return db.Initialized.load() || db.InitializationFailed.load(); });
    db.SetMeanValuePrecision(means ? 5 : 0);
    db.SetStoreMeanMinMaxValues(means);
    db.SetStoreLongtimeMeanValues(means && w.multiPart);
    if (!OpenDataBase(db, w, folder, false)) {
      std::fprintf(stderr, "the database did not open\n");
      ok = false;
    }
    const int64_t groupId = db.CreateWriteGroup(0, 3, 0);
    HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
    group->Lock();
    for (size_t c = 0; c < w.channels.size(); ++c) group->AddChannel(kChannelBase + 1 + static_cast<int64_t>(c));
    group->Unlock();
    Client::TPChannelGroup::Release(group);
    TPUTCTime configTime = TPUTCTime::MinTime();
    configTime.count = w.begin;
    for (size_t c = 0; c < w.channels.size(); ++c) {
      auto* config = new Client::TPChannel(kChannelBase + 1 + static_cast<int64_t>(c), 0);
      config->RangeMin = -1'000;
      config->RangeMax = 1'000;
      if (!db.AddChannelConfig(config, groupId, configTime)) ok = false;
    }
    db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false);

    Common::TPValueBuffer buffer;
    // As the program's importers wait: one handing over buffers until the drain pass ends, one
    // handing over single values 1 ms at a time.
    const auto waitWhileFull = [&] {
      if (!db.GetFull()) return;
      const auto start = Clock::now();
      while (db.GetFull()) {
        if (mode == EngineMode::Value) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          db.WaitWhileFull(1);
        }
      }
      waitSeconds += Seconds(start);
    };
    const auto watch = [&] {
      peakQueue = std::max(peakQueue, static_cast<double>(db.QueueBytes()));
      peakValueMemory = std::max(peakValueMemory, static_cast<double>(HDB::HDBValueMemory.load(std::memory_order_relaxed)));
    };
    const auto handOverBuffer = [&] {
      if (buffer.Count() == 0) return;
      waitWhileFull();
      const auto count = static_cast<uint64_t>(buffer.Count());
      if (db.AddValueBuffer(&buffer, groupId)) {
        handed += count;
      } else {
        refused += count;
        buffer.Clear();
      }
      watch();
    };
    const auto start = Clock::now();
    Generate(w, [&](const Sample& s) {
      counted += s.kind == Kind::Block ? s.block.size() : 1;
      TPValue* value = MakeValue(s);
      if (mode == EngineMode::Value) {
        waitWhileFull();
        if (db.AddValue(value, groupId)) {
          ++handed;
        } else {
          ++refused;
        }
        if ((handed & 1023) == 0) watch();
        return;
      }
      buffer.Add(value);
      if (buffer.Count() >= kBufferValues) handOverBuffer();
    });
    handOverBuffer();
    const double handOverSeconds = Seconds(start);
    // The final flush and the close: the barrier's share of their time.
    const auto flushStart = Clock::now();
    const uint64_t barrierBefore = db.FlushStatistics.BarrierSyncNs.load();
    int64_t flushId = 0;
    db.Flush(&flushId);
    WaitFor([&] { return db.State.load() != HDB::dsOpen || db.GetFlushTicketId() == 0; });
    WaitFor([&] { return db.State.load() != HDB::dsOpen || db.Report(flushId) >= 0; });
    if (db.Report(flushId) != 0) {
      std::fprintf(stderr, "the flush reported %lld\n", static_cast<long long>(db.Report(flushId)));
      ok = false;
    }
    // The database thread's CPU time: read before the close and, while the thread is there,
    // after it; the larger reading counts.
    const uint32_t dbThread = db.ThreadID();
    dbThreadCpu = ThreadCpuSeconds(dbThread, kDataBaseThreadName);
    db.Close();
    WaitFor([&] { return db.State.load() == HDB::dsClosed; });
    dbThreadCpu = std::max(dbThreadCpu, ThreadCpuSeconds(dbThread, kDataBaseThreadName));
    const double flushSeconds = Seconds(flushStart);
    const double flushBarrierSeconds =
        static_cast<double>(db.FlushStatistics.BarrierSyncNs.load() - barrierBefore) / 1e9;
    f.values["barrier_syncs"] = db.FlushStatistics.BarrierSyncs.load();
    f.values["barrier_ms"] = static_cast<double>(db.FlushStatistics.BarrierSyncNs.load()) / 1e6;
    f.values["flush_ms"] = flushSeconds * 1e3;
    f.values["flush_barrier_share"] = flushSeconds > 0 ? flushBarrierSeconds / flushSeconds : 0;
    f.values["seconds"] = Seconds(start);
    f.values["wait_share"] = handOverSeconds > 0 ? waitSeconds / handOverSeconds : 0;
    if (db.AnyReportFailed()) ok = false;
    record = StopDataBase(db);
    passes = db.passMicroseconds;
  }
  if (record.Failing() || record.TotalLostValues() != 0 || refused != 0) {
    std::fprintf(stderr, "lost or refused values: %llu lost, %llu refused (%s)\n",
                 static_cast<unsigned long long>(record.TotalLostValues()), static_cast<unsigned long long>(refused),
                 record.FirstError.c_str());
    ok = false;
  }
  // Closing values: at most one per channel.
  const int64_t stored = StoredValueCount(folder);
  const int64_t closing = stored - static_cast<int64_t>(counted);
  if (closing < 0 || closing > static_cast<int64_t>(w.channels.size())) {
    std::fprintf(stderr, "the headers count %lld values for %llu handed over\n", static_cast<long long>(stored),
                 static_cast<unsigned long long>(counted));
    ok = false;
  }
  f.values["values"] = static_cast<double>(handed);
  if (dbThreadCpu >= 0 && handed > 0) {
    f.values["db_thread_cpu_s"] = dbThreadCpu;
    f.values["db_thread_cpu_us_per_value"] = dbThreadCpu * 1e6 / static_cast<double>(handed);
  }
  f.values["closing_values"] = static_cast<double>(closing);
  f.values["pass_p50_us"] = Percentile(passes, 0.5);
  f.values["pass_p99_us"] = Percentile(passes, 0.99);
  f.values["pass_max_us"] = Percentile(passes, 1.0);
  f.values["peak_queue_mib"] = peakQueue / 1048576.0;
  f.values["peak_value_memory_mib"] = peakValueMemory / 1048576.0;
  f.values["cache_mib"] = static_cast<double>(HDB::HDBCacheSize.load()) / 1048576.0;
  f.values["ok"] = ok ? 1 : 0;
  AddUsage(f);
  AddFolder(f, folder);
  return f;
}

// ---- SQLite ----

// A block's payload record: what SQLite and HDF5 store for a block value.
void WriteBlockRecord(const Sample& s, Common::TPMemoryStream& record) {
  std::vector<int32_t> raw = s.block;
  const Client::TPBlockTimeValue block(7, 1, nullptr, 0, -1, static_cast<uint32_t>(raw.size()),
                                       kSecondNs / kBlockSamples, 0.01f, 0.0f, raw.data());
  record.Clear();
  block.Write(record);
}

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// A peer's process set up as the engine's: the start-up (block records) and the memory tier
// (SQLite's cache takes the engine's cache size).
void StartPeer() {
  HDB::HDBDataBaseStartup();
  Common::EnableThreadMemCache(true);
  Morvane::ApplyMemoryTier(Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), false));
}

// The result of WriteSqlite: the rows inserted, and whether every step passed.
struct SqliteWrite {
  uint64_t rows = 0;
  bool ok = false;
};

// Writes the workload into a new SQLite file at `path` as a user would: WAL, synchronous NORMAL,
// the engine's cache size, the table `create`, one prepared statement `insertSql` in one
// transaction. `bind` binds a sample to the statement and says whether its row is complete, to
// be inserted. Timed from the transaction's start until the close has synced the file.
template <class Bind>
SqliteWrite WriteSqlite(const Workload& w, const std::string& path, const std::string& create,
                        const std::string& insertSql, Figures& f, Bind&& bind) {
  SqliteWrite written;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: cannot open %s\n", path.c_str());
    sqlite3_close_v2(db);
    return written;
  }
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(HDB::HDBCacheSize.load() / 1024);
  bool ok = Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=NORMAL") && Exec(db, cache.c_str()) &&
            Exec(db, create.c_str());
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, insertSql.c_str(), -1, &insert, nullptr) == SQLITE_OK;
  const auto start = Clock::now();
  ok = ok && Exec(db, "BEGIN");
  if (ok) {
    Generate(w, [&](const Sample& s) {
      if (!bind(insert, s)) return;
      if (sqlite3_step(insert) != SQLITE_DONE) ok = false;
      sqlite3_reset(insert);
      ++written.rows;
    });
  }
  sqlite3_finalize(insert);
  ok = Exec(db, "COMMIT") && ok;
  ok = sqlite3_close_v2(db) == SQLITE_OK && ok;
  f.values["seconds"] = Seconds(start);
  AddUsage(f);
  written.ok = ok;
  return written;
}

// The key table: one row a value, keyed by (channel, time).
Figures RunSqlite(const Workload& w, const std::string& folder) {
  Figures f;
  StartPeer();
  const std::string path = folder + "/values.sqlite";
  Common::TPMemoryStream record;
  const SqliteWrite written = WriteSqlite(
      w, path, "CREATE TABLE v(channel INTEGER, time INTEGER, value, PRIMARY KEY(channel, time)) WITHOUT ROWID",
      "INSERT INTO v VALUES(?,?,?)", f, [&](sqlite3_stmt* insert, const Sample& s) {
        sqlite3_bind_int64(insert, 1, s.channel);
        sqlite3_bind_int64(insert, 2, s.time);
        switch (s.kind) {
          case Kind::Float:
            sqlite3_bind_double(insert, 3, static_cast<float>(s.number));
            break;
          case Kind::Double:
            sqlite3_bind_double(insert, 3, s.number);
            break;
          case Kind::Int64:
          case Kind::Bool:
            sqlite3_bind_int64(insert, 3, s.integer);
            break;
          case Kind::Text8:
          case Kind::TextUtf8:
            sqlite3_bind_text(insert, 3, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
            break;
          case Kind::Block:
            WriteBlockRecord(s, record);
            sqlite3_bind_blob(insert, 3, record.Memory(), static_cast<int>(record.Size()), SQLITE_TRANSIENT);
            break;
        }
        return true;
      });
  bool ok = written.ok;
  const uint64_t rows = written.rows;
  // Outside the timing: every row is there.
  sqlite3* check = nullptr;
  int64_t counted = -1;
  if (sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(check, "SELECT count(*) FROM v", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      counted = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  }
  sqlite3_close_v2(check);
  if (counted != static_cast<int64_t>(rows)) {
    std::fprintf(stderr, "sqlite counts %lld rows of %llu\n", static_cast<long long>(counted),
                 static_cast<unsigned long long>(rows));
    ok = false;
  }
  f.values["values"] = static_cast<double>(rows);
  f.values["ok"] = ok ? 1 : 0;
  AddFolder(f, folder);
  return f;
}

// ---- Raw: the engine's files written again with plain pwrite ----

// Puts the folder's entries on the disk; false when that failed.
bool SyncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return synced;
}

Figures RunRaw(const std::string& source, const std::string& folder, double values) {
  Figures f;
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> chunk(kChunk);
  double seconds = 0;
  bool ok = true;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const std::string target = folder + "/" + entry.path().filename().string();
    const int in = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
      ok = false;
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      continue;
    }
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(in, chunk.data(), kChunk, offset);  // outside the timing
      if (got <= 0) break;
      const auto start = Clock::now();
      const ssize_t put = ::pwrite(out, chunk.data(), static_cast<size_t>(got), offset);
      seconds += Seconds(start);
      if (put != got) ok = false;
      offset += got;
    }
    const auto start = Clock::now();
    if (::fdatasync(out) != 0) ok = false;
    seconds += Seconds(start);
    ::close(in);
    ::close(out);
    if (fs::file_size(target) != fs::file_size(entry.path())) ok = false;
  }
  const auto start = Clock::now();
  if (!SyncFolder(folder)) ok = false;
  seconds += Seconds(start);
  f.values["seconds"] = seconds;
  f.values["values"] = values;
  f.values["ok"] = ok ? 1 : 0;
  AddUsage(f);
  AddFolder(f, folder);
  return f;
}

// ---- Reads ----
//
// A read child opens the files a write child left and reads them once (first_: a fresh process,
// the page cache holding the files) and again in the same process (second_). A cold child first
// drops the files' pages from the page cache and reads once (cold_). Each value read is folded
// into an order-free checksum; outside the timing it is compared with the generator's.

// Syncs every file under the folder and asks the kernel to drop its cached pages; the share of
// the files' pages still resident afterwards (mincore), 1 when nothing could be measured.
double DropCachedPages(const std::string& folder) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  uint64_t pages = 0;
  uint64_t resident = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const auto size = static_cast<size_t>(entry.file_size());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (size > 0) {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) {
        ::close(fd);
        return 1;
      }
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        pages += in.size();
        for (const unsigned char bit : in) resident += bit & 1;
      } else {
        pages += in.size();
        resident += in.size();
      }
      ::munmap(map, size);
    }
    ::close(fd);
  }
  return pages > 0 ? static_cast<double>(resident) / static_cast<double>(pages) : 1;
}

// The passes of a read child: first and second, or the one cold read.
std::vector<std::string> ReadPasses(bool cold) {
  return cold ? std::vector<std::string>{"cold_"} : std::vector<std::string>{"first_", "second_"};
}

constexpr int64_t kClosingStepNs = kMsNs;
constexpr uint64_t kClosingState = 0x40000010;
constexpr uint64_t kReadTypes = 0xC0F | 0x20 | 0x8000;  // numbers, blocks and texts
constexpr int32_t kLargeFullCount = 0x5FFFF;
constexpr uint8_t kMeanCode = 5;
constexpr int64_t kMeanIntervalNs = 60 * kSecondNs;
constexpr uint64_t kMeanKinds = 0x1E;  // mean, minimum, maximum, last
constexpr int kMeanKindCount = 4;

uint64_t Fnv(const void* bytes, size_t size, uint64_t hash = 0xcbf29ce484222325ULL) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001b3ULL;
  return hash;
}

uint64_t DoubleBits(double number) {
  uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

// An order-free checksum of (channel, time, payload) triples.
struct Checksum {
  uint64_t sum = 0;
  uint64_t count = 0;
  void Add(int64_t channel, int64_t time, uint64_t payload) {
    sum += Mix(static_cast<uint64_t>(channel) * 0x9e3779b97f4a7c15ULL ^ Mix(static_cast<uint64_t>(time) ^ payload));
    ++count;
  }
  bool operator==(const Checksum&) const = default;
};

// The payload of an engine value as a number: the same for a value and its copy read back.
uint64_t PayloadDigest(const TPValue& value) {
  using Client::TPValueType;
  switch (value.type) {
    case TPValueType::Bool:
      return value.GetBool() ? 1 : 0;
    case TPValueType::Int64:
      return static_cast<uint64_t>(value.GetInt64());
    case TPValueType::BlockTime: {
      const uint32_t count = value.GetBlockSampleCount();
      Client::SPBlockReadCursor cursor;
      uint64_t hash = Fnv(&count, sizeof count);
      for (uint32_t n = 0; n < count; ++n) {
        const float sample = value.GetBlockSampleFloat(n, &cursor);
        hash = Fnv(&sample, sizeof sample, hash);
      }
      return hash;
    }
    case TPValueType::String:
    case TPValueType::Utf8String: {
      const std::string text = value.GetText();
      return Fnv(text.data(), text.size());
    }
    default:
      return DoubleBits(value.GetDouble());
  }
}

// What a read should give: the checksum of the generator's values of the channels and, per
// channel, the closing value's payload and times: the last value 1 ms later, or a block's last
// sample as a float, 1 ms after a time within the block.
struct Expected {
  Checksum checksum;
  std::vector<uint64_t> closingPayload;
  std::vector<int64_t> closingFrom;
  std::vector<int64_t> closingTo;
};

template <class Digest>
Expected Expect(const Workload& w, int64_t only, Digest&& digest) {
  Expected e;
  e.closingPayload.assign(w.channels.size(), 0);
  e.closingFrom.assign(w.channels.size(), INT64_MIN);
  e.closingTo.assign(w.channels.size(), INT64_MIN);
  Generate(w, [&](const Sample& s) {
    if (only != 0 && s.channel != only) return;
    const uint64_t payload = digest(s);
    e.checksum.Add(s.channel, s.time, payload);
    const size_t index = ChannelIndex(s.channel);
    e.closingPayload[index] = payload;
    e.closingFrom[index] = e.closingTo[index] = s.time + kClosingStepNs;
    if (s.kind == Kind::Block) {
      e.closingPayload[index] = DoubleBits(static_cast<float>(s.block.back()) * 0.01f);
      e.closingTo[index] = e.closingFrom[index] + kSecondNs;
    }
  });
  return e;
}

Expected ExpectEngine(const Workload& w, int64_t only) {
  return Expect(w, only, [](const Sample& s) {
    TPValue* value = MakeValue(s);
    const uint64_t payload = PayloadDigest(*value);
    TPValue::Release(value);
    return payload;
  });
}

// What a reader takes, folded as it comes; checked against the expectation afterwards.
struct Taken {
  Checksum checksum;
  std::vector<int64_t> previous;  // per channel: the time of the last value taken
  std::vector<int> closing;       // per channel: closing values that matched the last value
  uint64_t values = 0;
  uint64_t outOfOrder = 0;
  uint64_t badClosing = 0;
  uint64_t strayChannel = 0;
  explicit Taken(size_t channels) : previous(channels, INT64_MIN), closing(channels, 0) {}

  void Take(const TPValue& value, const Expected* expected) {
    ++values;
    const size_t index = ChannelIndex(value.channelId);
    if (index >= previous.size()) {
      ++strayChannel;
      return;
    }
    if (value.timeNs <= previous[index]) ++outOfOrder;
    previous[index] = value.timeNs;
    const uint64_t payload = PayloadDigest(value);
    if ((value.state & kClosingState) == kClosingState) {
      if (closing[index]++ != 0 || value.timeNs < expected->closingFrom[index] ||
          value.timeNs > expected->closingTo[index] || payload != expected->closingPayload[index]) {
        ++badClosing;
      }
      return;
    }
    checksum.Add(value.channelId, value.timeNs, payload);
  }

  // An interval value: one of the four kinds, stamped at an interval's last nanosecond; the last
  // interval's last value is kept.
  void TakeInterval(const TPValue& value) {
    ++values;
    const size_t index = ChannelIndex(value.channelId);
    if (index >= previous.size()) {
      ++strayChannel;
      return;
    }
    if (value.timeNs < previous[index]) ++outOfOrder;
    if ((value.timeNs + 1) % kMeanIntervalNs != 0) ++badInterval;
    previous[index] = value.timeNs;
    if (value.kind == Client::TPValueKind::Last) {
      lastPayload[index] = DoubleBits(value.GetDouble());
    } else if (value.kind != Client::TPValueKind::Mean && value.kind != Client::TPValueKind::Minimum &&
               value.kind != Client::TPValueKind::Maximum) {
      ++badInterval;
    }
  }
  uint64_t badInterval = 0;
  std::vector<uint64_t> lastPayload = std::vector<uint64_t>(previous.size(), 0);
};

// One read of the engine's, as the converter's reader loop drives it.
struct ReadFigures {
  double seconds = 0;
  double cpu = 0;
  double waitSeconds = 0;
  uint64_t pauses = 0;
  int32_t result = 0;
  bool started = false;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Starts the read and drains it: note the group's Active flag, move the read buffer into the
// value buffer, take the values one by one; sleep 1 ms when nothing came; stop after two empty
// drains in a row while the read was no longer running.
ReadFigures DrainRead(HDB::TPWriteDataBase& db, int64_t groupId, HDB::TPHDBReadChannelGroup& group, int64_t begin,
                      int64_t end, uint8_t code, uint64_t kinds, const std::function<void(const TPValue&)>& take) {
  ReadFigures r;
  TPUTCTime from = TPUTCTime::MinTime();
  from.count = begin;
  TPUTCTime to = TPUTCTime::MinTime();
  to.count = end;
  Common::TPValueBuffer local;
  const double cpuBefore = CpuSeconds();
  const auto start = Clock::now();
  r.started = db.StartData(groupId, from, to, code, kReadTypes, kinds, 0, 0);
  if (r.started) {
    int emptyIdle = 0;
    while (emptyIdle < 2) {
      const bool active = group.GetRequest().Active != 0;
      const bool full = db.CheckReadBufferFull(groupId);
      db.ReadValueBuffer(groupId, &local);
      if (local.Count() == 0) {
        emptyIdle = active ? 0 : emptyIdle + 1;
        const auto sleepStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.waitSeconds += Seconds(sleepStart);
        continue;
      }
      emptyIdle = 0;
      if (full) ++r.pauses;
      while (const TPValue* value = local.GetNextValue(true)) take(*value);
    }
    WaitFor([&] { return db.IsReadFinished(groupId); });
  }
  r.seconds = Seconds(start);
  r.cpu = CpuSeconds() - cpuBefore;
  r.result = db.GetReadResult(groupId);
  return r;
}

enum class ReadShape { Whole, OneChannel, Means };

// The database's files in the folder: their logical bytes.
double DataBaseBytes(const std::string& folder) { return static_cast<double>(FolderBytes(folder).second); }

Figures RunEngineRead(const Workload& w, const std::string& source, int32_t fullCount, ReadShape shape, bool cold) {
  Figures f;
  if (cold) f.values["cold_resident_share"] = DropCachedPages(source);
  HDB::HDBWriteStartup();
  Common::EnableThreadMemCache(true);
  Morvane::ApplyMemoryTier(Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), false));
  bool ok = true;
  const int64_t only = shape == ReadShape::OneChannel ? kChannelBase + 1 : 0;
  const int64_t last = w.end - w.step;
  // Raw reads take the closing values too (1 ms after the last value, at most w.end).
  const Expected expected = ExpectEngine(w, only);
  // The mean read's intervals: UTC minutes, up to the one holding the last value, whose end is
  // the read's end.
  const int64_t meanBegin = w.begin / kMeanIntervalNs * kMeanIntervalNs;
  const int64_t intervals = (last - meanBegin) / kMeanIntervalNs + 1;
  const int64_t readEnd = shape == ReadShape::Means ? meanBegin + intervals * kMeanIntervalNs - 1 : w.end;
  HDB::SPFailureRecord record;
  {
    HDB::TPWriteDataBase db(0);
    std::mutex reportLock;
    std::vector<int64_t> reports;
    db.SetEventCallback([&](int64_t* id, int64_t*, void*, int32_t) {
      const std::lock_guard<std::mutex> hold(reportLock);
      reports.push_back(*id);
    });
    db.Resume();
    WaitFor([&] { return db.Initialized.load() || db.InitializationFailed.load(); });
    const bool open = OpenDataBase(db, w, source, true);
    const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
    int64_t requestId = 0;
    if (!open || !group || db.GetChannelList(groupId, db.GetLastTime(), &requestId) != -1) {
      std::fprintf(stderr, "the database did not open for reading\n");
      ok = false;
    } else {
      WaitFor([&] {
        const std::lock_guard<std::mutex> hold(reportLock);
        return std::find(reports.begin(), reports.end(), requestId) != reports.end() ||
               db.State.load() != HDB::dsOpen;
      });
      group->Lock();
      const int channels = group->GetChannelCount();
      if (only != 0) {
        group->DelAllChannel();
        group->AddChannel(only);
      }
      group->Unlock();
      if (channels != static_cast<int>(w.channels.size())) {
        std::fprintf(stderr, "the channel list has %d channels of %zu\n", channels, w.channels.size());
        ok = false;
      }
      if (fullCount > 0 && !db.SetReadBufferFullCount(groupId, fullCount)) ok = false;
      const double bytes = DataBaseBytes(source);
      for (const std::string& prefix : ReadPasses(cold)) {
        Taken taken(w.channels.size());
        const ReadFigures r =
            shape == ReadShape::Means
                ? DrainRead(db, groupId, *group, w.begin, readEnd, kMeanCode, kMeanKinds,
                            [&](const TPValue& value) { taken.TakeInterval(value); })
                : DrainRead(db, groupId, *group, w.begin, readEnd, 1, 1,
                            [&](const TPValue& value) { taken.Take(value, &expected); });
        AddUsage(f);
        // Outside the timing: the read against the generator.
        bool passed = r.started && r.result == 0 && taken.outOfOrder == 0 && taken.badClosing == 0 &&
                      taken.strayChannel == 0;
        uint64_t closing = 0;
        for (const int c : taken.closing) closing += static_cast<uint64_t>(c);
        const uint64_t want = shape == ReadShape::Means
                                  ? w.channels.size() * static_cast<uint64_t>(intervals * kMeanKindCount)
                                  : expected.checksum.count;
        if (shape == ReadShape::Means) {
          // Every channel ends with the interval holding the generator's last time,
          // and its last value is the generator's last.
          if (taken.values != want || taken.badInterval != 0) passed = false;
          for (size_t c = 0; c < w.channels.size(); ++c) {
            if (taken.previous[c] != readEnd || taken.lastPayload[c] != expected.closingPayload[c]) passed = false;
          }
        } else if (!(taken.checksum == expected.checksum)) {
          passed = false;
        }
        if (!passed) {
          std::fprintf(stderr,
                       "%sread: started %d, result %d, %llu values (%llu wanted, closing values aside), checksum %s, %llu out of order, "
                       "%llu bad closing values, %llu of other channels\n",
                       prefix.c_str(), r.started ? 1 : 0, r.result, static_cast<unsigned long long>(taken.values),
                       static_cast<unsigned long long>(want),
                       taken.checksum == expected.checksum ? "equal" : "differs",
                       static_cast<unsigned long long>(taken.outOfOrder),
                       static_cast<unsigned long long>(taken.badClosing),
                       static_cast<unsigned long long>(taken.strayChannel));
          ok = false;
        }
        f.values[prefix + "seconds"] = r.seconds;
        f.values[prefix + "values"] = static_cast<double>(taken.values);
        f.values[prefix + "bytes"] = shape == ReadShape::Whole ? bytes : 0;
        f.values[prefix + "cpu_s"] = r.cpu;
        f.values[prefix + "cpu_us_per_value"] = taken.values > 0 ? r.cpu / static_cast<double>(taken.values) * 1e6 : 0;
        f.values[prefix + "rss_mib"] = f.values["rss_mib"];
        f.values[prefix + "pauses"] = static_cast<double>(r.pauses);
        f.values[prefix + "wait_share"] = r.seconds > 0 ? r.waitSeconds / r.seconds : 0;
        f.values[prefix + "closing_values"] = static_cast<double>(closing);
      }
    }
    Client::TPChannelGroup::Release(group);
    db.DeleteReadGroup(groupId);
    db.Close();
    WaitFor([&] { return db.State.load() == HDB::dsClosed; });
    record = StopDataBase(db);
  }
  if (record.Failing()) {
    std::fprintf(stderr, "the read database failed: %s\n", record.FirstError.c_str());
    ok = false;
  }
  f.values["ok"] = ok ? 1 : 0;
  return f;
}

// The payload in a row's column as StoredDigest gives it for the sample.
uint64_t SqliteDigest(Kind kind, sqlite3_stmt* row, int column) {
  switch (kind) {
    case Kind::Float:
    case Kind::Double:
      return DoubleBits(sqlite3_column_double(row, column));
    case Kind::Int64:
    case Kind::Bool:
      return static_cast<uint64_t>(sqlite3_column_int64(row, column));
    case Kind::Text8:
    case Kind::TextUtf8:
    case Kind::Block:
      return Fnv(sqlite3_column_blob(row, column), static_cast<size_t>(sqlite3_column_bytes(row, column)));
  }
  return 0;
}

// The payload of a sample as SQLite and HDF5 store it, as a number.
uint64_t StoredDigest(const Sample& s) {
  switch (s.kind) {
    case Kind::Float:
      return DoubleBits(static_cast<float>(s.number));
    case Kind::Double:
      return DoubleBits(s.number);
    case Kind::Int64:
    case Kind::Bool:
      return static_cast<uint64_t>(s.integer);
    case Kind::Text8:
    case Kind::TextUtf8:
      return Fnv(s.text.data(), s.text.size());
    case Kind::Block: {
      Common::TPMemoryStream record;
      WriteBlockRecord(s, record);
      return Fnv(record.Memory(), static_cast<size_t>(record.Size()));
    }
  }
  return 0;
}

// ---- SQLite, wide table ----
//
// The layout a user whose channels all run at one rate would pick: one row an instant, a REAL
// column a channel, `CREATE TABLE w(t INTEGER PRIMARY KEY, c0 REAL, ..., c<n-1> REAL)`. Only for a
// workload of float channels at one period (W1).

bool FitsWideTable(const Workload& w) {
  return std::all_of(w.channels.begin(), w.channels.end(),
                     [&](const ChannelPlan& c) { return c.kind == Kind::Float && c.periodNs == w.step; });
}

// Folds one row of the key table's `SELECT channel, time, value` in (channel, time) order into the
// checksum; false when it does not follow the row before.
bool FoldKeyedRow(const Workload& w, sqlite3_stmt* row, int64_t& lastChannel, int64_t& lastTime, Checksum& checksum) {
  const int64_t channelId = sqlite3_column_int64(row, 0);
  const int64_t time = sqlite3_column_int64(row, 1);
  const size_t index = ChannelIndex(channelId);
  if (index >= w.channels.size() || channelId < lastChannel || (channelId == lastChannel && time <= lastTime)) {
    return false;
  }
  lastChannel = channelId;
  lastTime = time;
  checksum.Add(channelId, time, SqliteDigest(w.channels[index].kind, row, 2));
  return true;
}

// Folds one row of `SELECT * FROM w ORDER BY t` into the checksum; false when its time does not
// follow the row before.
bool FoldWideRow(const Workload& w, sqlite3_stmt* row, int64_t& lastTime, Checksum& checksum) {
  const int64_t time = sqlite3_column_int64(row, 0);
  if (time <= lastTime) return false;
  lastTime = time;
  for (size_t c = 0; c < w.channels.size(); ++c) {
    checksum.Add(kChannelBase + 1 + static_cast<int64_t>(c), time,
                 DoubleBits(sqlite3_column_double(row, static_cast<int>(c) + 1)));
  }
  return true;
}

// Writes the workload a row an instant with one prepared insert, with the durability of the
// key-table row (WAL, synchronous NORMAL, one transaction, timed until the close has synced
// it); outside the timing every value is read back and folded into the generator's checksum.
Figures RunSqliteWide(const Workload& w, const std::string& folder) {
  Figures f;
  StartPeer();
  if (!FitsWideTable(w)) {
    std::fprintf(stderr, "sqlite-wide: %s has channels of more than one rate or kind\n", w.name.c_str());
    f.values["ok"] = 0;
    return f;
  }
  const std::string path = folder + "/values.sqlite";
  std::string create = "CREATE TABLE w(t INTEGER PRIMARY KEY";
  std::string insertSql = "INSERT INTO w VALUES(?";
  for (size_t c = 0; c < w.channels.size(); ++c) {
    create += ", c" + std::to_string(c) + " REAL";
    insertSql += ",?";
  }
  const size_t last = w.channels.size() - 1;
  // Time-major: the last channel's value completes the instant's row.
  const SqliteWrite written =
      WriteSqlite(w, path, create + ")", insertSql + ")", f, [&](sqlite3_stmt* insert, const Sample& s) {
        const size_t index = ChannelIndex(s.channel);
        sqlite3_bind_double(insert, static_cast<int>(index) + 2, static_cast<float>(s.number));
        if (index != last) return false;
        sqlite3_bind_int64(insert, 1, s.time);
        return true;
      });
  bool ok = written.ok;
  // Outside the timing: every value read back.
  Checksum checksum;
  bool ordered = true;
  sqlite3* check = nullptr;
  if (sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(check, "SELECT * FROM w ORDER BY t", -1, &select, nullptr) == SQLITE_OK) {
      int64_t lastTime = INT64_MIN;
      while (sqlite3_step(select) == SQLITE_ROW) ordered = FoldWideRow(w, select, lastTime, checksum) && ordered;
    }
    sqlite3_finalize(select);
  }
  sqlite3_close_v2(check);
  const Checksum expected = Expect(w, 0, [](const Sample& s) { return StoredDigest(s); }).checksum;
  if (!ordered || !(checksum == expected)) {
    std::fprintf(stderr, "sqlite-wide reads back %llu values of %llu, %s\n",
                 static_cast<unsigned long long>(checksum.count), static_cast<unsigned long long>(expected.count),
                 !ordered ? "out of order" : "checksum differs");
    ok = false;
  }
  f.values["values"] = static_cast<double>(written.rows * w.channels.size());
  f.values["ok"] = ok ? 1 : 0;
  AddFolder(f, folder);
  return f;
}

// ---- SQLite reads ----

enum class SqliteLayout { Keyed, Wide };

// The key table's reads: its ordered select (first, then second), the range query and, for a
// multi-part workload, one channel's range. The wide table's: `SELECT * FROM w ORDER BY t`
// (first, then second). A cold child reads the ordered select alone, after dropping the file's
// pages.
Figures RunSqliteRead(const Workload& w, const std::string& source, bool cold, SqliteLayout layout) {
  Figures f;
  if (cold) f.values["cold_resident_share"] = DropCachedPages(source);
  HDB::HDBDataBaseStartup();
  Morvane::ApplyMemoryTier(Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), false));
  bool ok = true;
  const std::string path = source + "/values.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: cannot open %s\n", path.c_str());
    sqlite3_close_v2(db);
    f.values["ok"] = 0;
    return f;
  }
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(HDB::HDBCacheSize.load() / 1024);
  ok = Exec(db, cache.c_str());
  const double bytes = DataBaseBytes(source);
  const int64_t one = kChannelBase + 1;
  struct Query {
    const char* prefix;
    const char* sql;
    bool oneChannel;
  };
  const bool wide = layout == SqliteLayout::Wide;
  const char* const ordered =
      wide ? "SELECT * FROM w ORDER BY t" : "SELECT channel, time, value FROM v ORDER BY channel, time";
  std::vector<Query> queries;
  if (cold) {
    queries.push_back({"ordered_cold_", ordered, false});
  } else {
    queries.push_back({"ordered_first_", ordered, false});
    queries.push_back({"ordered_second_", ordered, false});
  }
  if (!wide && !cold) {
    queries.push_back(
        {"range_", "SELECT channel, time, value FROM v WHERE time BETWEEN ?1 AND ?2 ORDER BY channel, time", false});
  }
  if (!wide && w.multiPart && !cold) {
    queries.push_back({"channel_",
                       "SELECT channel, time, value FROM v WHERE channel = ?3 AND time BETWEEN ?1 AND ?2 ORDER BY time",
                       true});
  }
  const Expected all = Expect(w, 0, [](const Sample& s) { return StoredDigest(s); });
  const Expected channel = w.multiPart ? Expect(w, one, [](const Sample& s) { return StoredDigest(s); }) : Expected{};
  for (const Query& query : queries) {
    const std::string prefix = query.prefix;
    sqlite3_stmt* select = nullptr;
    Checksum checksum;
    uint64_t outOfOrder = 0;
    int64_t lastChannel = INT64_MIN;
    int64_t lastTime = INT64_MIN;
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    bool passed = sqlite3_prepare_v2(db, query.sql, -1, &select, nullptr) == SQLITE_OK;
    if (passed) {
      sqlite3_bind_int64(select, 1, w.begin);
      sqlite3_bind_int64(select, 2, w.end);
      sqlite3_bind_int64(select, 3, one);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(select)) == SQLITE_ROW) {
        const bool inOrder = wide ? FoldWideRow(w, select, lastTime, checksum)
                                  : FoldKeyedRow(w, select, lastChannel, lastTime, checksum);
        if (!inOrder) ++outOfOrder;
      }
      passed = step == SQLITE_DONE;
    }
    sqlite3_finalize(select);
    const double seconds = Seconds(start);
    const double cpu = CpuSeconds() - cpuBefore;
    AddUsage(f);
    const Expected& expected = query.oneChannel ? channel : all;
    if (!passed || outOfOrder != 0 || !(checksum == expected.checksum)) {
      std::fprintf(stderr, "%s %s: %llu rows (%llu expected), %llu out of order, checksum %s\n",
                   wide ? "sqlite-wide" : "sqlite", query.prefix,
                   static_cast<unsigned long long>(checksum.count),
                   static_cast<unsigned long long>(expected.checksum.count),
                   static_cast<unsigned long long>(outOfOrder), checksum == expected.checksum ? "equal" : "differs");
      ok = false;
    }
    f.values[prefix + "seconds"] = seconds;
    f.values[prefix + "values"] = static_cast<double>(checksum.count);
    f.values[prefix + "bytes"] = query.oneChannel ? 0 : bytes;
    f.values[prefix + "cpu_s"] = cpu;
    f.values[prefix + "cpu_us_per_value"] = checksum.count > 0 ? cpu / static_cast<double>(checksum.count) * 1e6 : 0;
    f.values[prefix + "rss_mib"] = f.values["rss_mib"];
  }
  ok = sqlite3_close_v2(db) == SQLITE_OK && ok;
  f.values["ok"] = ok ? 1 : 0;
  return f;
}

#ifdef MORVANE_BENCH_HDF5
// ---- HDF5 ----
//
// One file in the library's newest format; per channel a dataset named by the channel's ID in
// hex, one dimension, extendible, in chunks of 1,000 rows of a packed compound (time int64,
// value). The value is the channel's number as float, double, int64 or uint8 (bool); a text a
// variable-length string (ASCII or UTF-8); a block a variable-length sequence of bytes holding
// its payload record (the bytes SQLite stores). Each channel gathers 1,000 rows, extends its
// dataset and writes them with one H5Dwrite.

// An HDF5 identifier of any kind, given back when its holder goes.
class Hdf5Id {
 public:
  explicit Hdf5Id(hid_t id = H5I_INVALID_HID) : id_(id) {}
  Hdf5Id(Hdf5Id&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  Hdf5Id& operator=(Hdf5Id&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  ~Hdf5Id() { Close(); }
  hid_t get() const { return id_; }
  bool Valid() const { return id_ >= 0; }
  // Gives the identifier back (a file's last one closes the file); false when that failed.
  bool Close() { return id_ < 0 || H5Idec_ref(std::exchange(id_, H5I_INVALID_HID)) >= 0; }

 private:
  hid_t id_;
};

std::string Hdf5Name(size_t channelIndex) {
  char name[24];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(kChannelBase + 1 + static_cast<int64_t>(channelIndex)));
  return name;
}

// The type of a value of the kind, in memory and in the file.
Hdf5Id Hdf5ValueType(Kind kind) {
  switch (kind) {
    case Kind::Float:
      return Hdf5Id(H5Tcopy(H5T_NATIVE_FLOAT));
    case Kind::Double:
      return Hdf5Id(H5Tcopy(H5T_NATIVE_DOUBLE));
    case Kind::Int64:
      return Hdf5Id(H5Tcopy(H5T_NATIVE_INT64));
    case Kind::Bool:
      return Hdf5Id(H5Tcopy(H5T_NATIVE_UINT8));
    case Kind::Text8:
    case Kind::TextUtf8: {
      Hdf5Id text(H5Tcopy(H5T_C_S1));
      if (text.Valid() && (H5Tset_size(text.get(), H5T_VARIABLE) < 0 ||
                           H5Tset_cset(text.get(), kind == Kind::TextUtf8 ? H5T_CSET_UTF8 : H5T_CSET_ASCII) < 0)) {
        text.Close();
      }
      return text;
    }
    case Kind::Block:
      return Hdf5Id(H5Tvlen_create(H5T_NATIVE_UINT8));
  }
  return Hdf5Id();
}

// A row: the time at offset 0, the value right after it, no padding.
Hdf5Id Hdf5RowType(Kind kind) {
  const Hdf5Id value = Hdf5ValueType(kind);
  if (!value.Valid()) return Hdf5Id();
  Hdf5Id row(H5Tcreate(H5T_COMPOUND, sizeof(int64_t) + H5Tget_size(value.get())));
  if (row.Valid() && (H5Tinsert(row.get(), "time", 0, H5T_NATIVE_INT64) < 0 ||
                      H5Tinsert(row.get(), "value", sizeof(int64_t), value.get()) < 0)) {
    row.Close();
  }
  return row;
}

// One channel's dataset and the rows waiting for their write.
class Hdf5Channel {
 public:
  Hdf5Channel(hid_t file, size_t channelIndex, Kind kind) : kind_(kind), type_(Hdf5RowType(kind)) {
    if (!type_.Valid()) return;
    rowSize_ = H5Tget_size(type_.get());
    buffer_.resize(rowSize_ * kBufferValues);
    const hsize_t empty = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    const hsize_t chunk = kBufferValues;
    const Hdf5Id space(H5Screate_simple(1, &empty, &unlimited));
    const Hdf5Id create(H5Pcreate(H5P_DATASET_CREATE));
    if (!space.Valid() || !create.Valid() || H5Pset_chunk(create.get(), 1, &chunk) < 0) return;
    set_ = Hdf5Id(H5Dcreate2(file, Hdf5Name(channelIndex).c_str(), type_.get(), space.get(), H5P_DEFAULT,
                             create.get(), H5P_DEFAULT));
  }
  bool Valid() const { return set_.Valid(); }

  // Takes the sample's row (`record`: room for a block's payload record) and writes the rows
  // once there are 1,000; false when the write failed.
  bool Append(const Sample& s, Common::TPMemoryStream& record) {
    unsigned char* row = buffer_.data() + count_ * rowSize_;
    std::memcpy(row, &s.time, sizeof s.time);
    unsigned char* value = row + sizeof(int64_t);
    switch (s.kind) {
      case Kind::Float: {
        const auto number = static_cast<float>(s.number);
        std::memcpy(value, &number, sizeof number);
        break;
      }
      case Kind::Double:
        std::memcpy(value, &s.number, sizeof s.number);
        break;
      case Kind::Int64:
        std::memcpy(value, &s.integer, sizeof s.integer);
        break;
      case Kind::Bool:
        *value = s.integer != 0 ? 1 : 0;
        break;
      case Kind::Text8:
      case Kind::TextUtf8:
        payloads_.push_back(s.text);
        break;
      case Kind::Block:
        WriteBlockRecord(s, record);
        payloads_.emplace_back(reinterpret_cast<const char*>(record.Memory()), static_cast<size_t>(record.Size()));
        break;
    }
    return ++count_ < static_cast<size_t>(kBufferValues) || Write();
  }

  // Extends the dataset by the waiting rows and writes them with one H5Dwrite; false when that
  // failed.
  bool Write() {
    if (count_ == 0) return true;
    // The variable-length values point into the payloads, which stay put until the write.
    for (size_t i = 0; i < payloads_.size(); ++i) {
      unsigned char* value = buffer_.data() + i * rowSize_ + sizeof(int64_t);
      if (kind_ == Kind::Block) {
        const hvl_t bytes{payloads_[i].size(), payloads_[i].data()};
        std::memcpy(value, &bytes, sizeof bytes);
      } else {
        const char* text = payloads_[i].c_str();
        std::memcpy(value, &text, sizeof text);
      }
    }
    const hsize_t start = rows_;
    const hsize_t count = count_;
    const hsize_t size = rows_ + count_;
    const bool written = H5Dset_extent(set_.get(), &size) >= 0 && WriteRows(start, count);
    count_ = 0;
    payloads_.clear();
    if (written) rows_ = size;
    return written;
  }

  // False when the dataset did not close.
  bool Close() { return set_.Close() && type_.Close(); }

 private:
  // The buffer's first `count` rows into the dataset's rows from `start` on.
  bool WriteRows(hsize_t start, hsize_t count) {
    const Hdf5Id fileSpace(H5Dget_space(set_.get()));
    const Hdf5Id memorySpace(H5Screate_simple(1, &count, nullptr));
    return fileSpace.Valid() && memorySpace.Valid() &&
           H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) >= 0 &&
           H5Dwrite(set_.get(), type_.get(), memorySpace.get(), fileSpace.get(), H5P_DEFAULT, buffer_.data()) >= 0;
  }

  Kind kind_;
  Hdf5Id type_;
  Hdf5Id set_;
  size_t rowSize_ = 0;
  std::vector<unsigned char> buffer_;  // count_ rows of rowSize_ bytes
  size_t count_ = 0;
  std::vector<std::string> payloads_;  // texts and block records of the waiting rows
  uint64_t rows_ = 0;
};

// The payload of an HDF5 row's value, as StoredDigest gives it for the sample.
uint64_t Hdf5Digest(Kind kind, const unsigned char* value) {
  switch (kind) {
    case Kind::Float: {
      float number = 0;
      std::memcpy(&number, value, sizeof number);
      return DoubleBits(number);
    }
    case Kind::Double: {
      double number = 0;
      std::memcpy(&number, value, sizeof number);
      return DoubleBits(number);
    }
    case Kind::Int64: {
      int64_t integer = 0;
      std::memcpy(&integer, value, sizeof integer);
      return static_cast<uint64_t>(integer);
    }
    case Kind::Bool:
      return *value;
    case Kind::Text8:
    case Kind::TextUtf8: {
      const char* text = nullptr;
      std::memcpy(&text, value, sizeof text);
      return Fnv(text, text ? std::strlen(text) : 0);
    }
    case Kind::Block: {
      hvl_t bytes{};
      std::memcpy(&bytes, value, sizeof bytes);
      return Fnv(bytes.p, bytes.len);
    }
  }
  return 0;
}

// Frees the library's copies of texts and blocks in rows read into `rows`.
bool ReclaimHdf5Rows(hid_t type, hid_t space, void* rows) {
#if H5_VERSION_GE(1, 12, 0)
  return H5Treclaim(type, space, H5P_DEFAULT, rows) >= 0;
#else
  return H5Dvlen_reclaim(type, space, H5P_DEFAULT, rows) >= 0;
#endif
}

// Reads the dataset's `rows` rows of channel `channelIndex` and folds them into the checksum;
// false when the read failed.
bool FoldHdf5Rows(hid_t set, hid_t space, size_t channelIndex, Kind kind, size_t rows, Checksum& checksum) {
  if (rows == 0) return true;
  const Hdf5Id type = Hdf5RowType(kind);
  if (!type.Valid()) return false;
  const size_t rowSize = H5Tget_size(type.get());
  std::vector<unsigned char> buffer(rows * rowSize);
  if (H5Dread(set, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) return false;
  const int64_t channel = kChannelBase + 1 + static_cast<int64_t>(channelIndex);
  for (size_t i = 0; i < rows; ++i) {
    const unsigned char* row = buffer.data() + i * rowSize;
    int64_t time = 0;
    std::memcpy(&time, row, sizeof time);
    checksum.Add(channel, time, Hdf5Digest(kind, row + sizeof time));
  }
  return ReclaimHdf5Rows(type.get(), space, buffer.data());
}

// Outside the timing: each channel's dataset in the file holds as many rows as were handed over
// for it, and the rows, time and value, are the generator's.
bool CheckHdf5File(const std::string& path, const Workload& w, const std::vector<uint64_t>& handed) {
  const Hdf5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.Valid()) {
    std::fprintf(stderr, "hdf5: cannot open %s again\n", path.c_str());
    return false;
  }
  bool ok = true;
  Checksum checksum;
  for (size_t c = 0; c < handed.size(); ++c) {
    const Hdf5Id set(H5Dopen2(file.get(), Hdf5Name(c).c_str(), H5P_DEFAULT));
    const Hdf5Id space(set.Valid() ? H5Dget_space(set.get()) : H5I_INVALID_HID);
    hsize_t rows = 0;
    if (!space.Valid() || H5Sget_simple_extent_dims(space.get(), &rows, nullptr) != 1 || rows != handed[c]) {
      std::fprintf(stderr, "hdf5: dataset %s holds %llu rows of %llu\n", Hdf5Name(c).c_str(),
                   static_cast<unsigned long long>(rows), static_cast<unsigned long long>(handed[c]));
      ok = false;
      continue;
    }
    if (!FoldHdf5Rows(set.get(), space.get(), c, w.channels[c].kind, rows, checksum)) {
      std::fprintf(stderr, "hdf5: cannot read dataset %s\n", Hdf5Name(c).c_str());
      ok = false;
    }
  }
  const Checksum expected = Expect(w, 0, [](const Sample& s) { return StoredDigest(s); }).checksum;
  if (ok && !(checksum == expected)) {
    std::fprintf(stderr, "hdf5: the rows read back differ from the generator's\n");
    ok = false;
  }
  return ok;
}

Figures RunHdf5(const Workload& w, const std::string& folder) {
  Figures f;
  StartPeer();
  const std::string path = folder + "/values.h5";
  const Hdf5Id access(H5Pcreate(H5P_FILE_ACCESS));
  Hdf5Id file(access.Valid() && H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0
                  ? H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.get())
                  : H5I_INVALID_HID);
  std::vector<Hdf5Channel> channels;
  bool ok = file.Valid();
  for (size_t c = 0; ok && c < w.channels.size(); ++c) {
    channels.emplace_back(file.get(), c, w.channels[c].kind);
    ok = channels.back().Valid();
  }
  if (!ok) {
    std::fprintf(stderr, "hdf5: cannot create %s and its datasets\n", path.c_str());
    f.values["ok"] = 0;
    return f;
  }
  std::vector<uint64_t> handed(w.channels.size(), 0);
  Common::TPMemoryStream record;
  const auto start = Clock::now();
  const uint64_t rows = Generate(w, [&](const Sample& s) {
    const size_t index = ChannelIndex(s.channel);
    ++handed[index];
    if (!channels[index].Append(s, record)) ok = false;
  });
  for (Hdf5Channel& channel : channels) ok = channel.Write() && ok;
  ok = H5Fflush(file.get(), H5F_SCOPE_GLOBAL) >= 0 && ok;
  for (Hdf5Channel& channel : channels) ok = channel.Close() && ok;
  ok = file.Close() && ok;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok = fd >= 0 && ::fdatasync(fd) == 0 && ok;
  if (fd >= 0) ::close(fd);
  ok = SyncFolder(folder) && ok;
  f.values["seconds"] = Seconds(start);
  AddUsage(f);
  if (!ok) std::fprintf(stderr, "hdf5: a write, the flush, a close or the sync failed\n");
  ok = CheckHdf5File(path, w, handed) && ok;
  f.values["values"] = static_cast<double>(rows);
  f.values["ok"] = ok ? 1 : 0;
  AddFolder(f, folder);
  return f;
}

// HDF5's read of the rows its write child stored, channel by channel in time order, 1,000 rows
// per H5Dread as they were written: first, then second in the same process; a cold child once,
// after dropping the file's pages.
Figures RunHdf5Read(const Workload& w, const std::string& source, bool cold) {
  Figures f;
  StartPeer();
  if (cold) f.values["cold_resident_share"] = DropCachedPages(source);
  const std::string path = source + "/values.h5";
  const Expected expected = Expect(w, 0, [](const Sample& s) { return StoredDigest(s); });
  const Hdf5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  bool ok = true;
  for (const std::string& prefix : ReadPasses(cold)) {
    Checksum checksum;
    uint64_t outOfOrder = 0;
    bool passed = file.Valid();
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    for (size_t c = 0; passed && c < w.channels.size(); ++c) {
      const Kind kind = w.channels[c].kind;
      const Hdf5Id set(H5Dopen2(file.get(), Hdf5Name(c).c_str(), H5P_DEFAULT));
      const Hdf5Id fileSpace(set.Valid() ? H5Dget_space(set.get()) : H5I_INVALID_HID);
      const Hdf5Id type = Hdf5RowType(kind);
      hsize_t rows = 0;
      if (!fileSpace.Valid() || !type.Valid() || H5Sget_simple_extent_dims(fileSpace.get(), &rows, nullptr) != 1) {
        passed = false;
        break;
      }
      const size_t rowSize = H5Tget_size(type.get());
      std::vector<unsigned char> buffer(rowSize * kBufferValues);
      const int64_t channel = kChannelBase + 1 + static_cast<int64_t>(c);
      int64_t previous = INT64_MIN;
      for (hsize_t first = 0; passed && first < rows; first += kBufferValues) {
        const hsize_t count = std::min<hsize_t>(kBufferValues, rows - first);
        const Hdf5Id memorySpace(H5Screate_simple(1, &count, nullptr));
        passed = memorySpace.Valid() &&
                 H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &first, nullptr, &count, nullptr) >= 0 &&
                 H5Dread(set.get(), type.get(), memorySpace.get(), fileSpace.get(), H5P_DEFAULT, buffer.data()) >= 0;
        if (!passed) break;
        for (size_t i = 0; i < count; ++i) {
          const unsigned char* row = buffer.data() + i * rowSize;
          int64_t time = 0;
          std::memcpy(&time, row, sizeof time);
          if (time <= previous) ++outOfOrder;
          previous = time;
          checksum.Add(channel, time, Hdf5Digest(kind, row + sizeof time));
        }
        passed = ReclaimHdf5Rows(type.get(), memorySpace.get(), buffer.data());
      }
    }
    const double seconds = Seconds(start);
    const double cpu = CpuSeconds() - cpuBefore;
    AddUsage(f);
    if (!passed || outOfOrder != 0 || !(checksum == expected.checksum)) {
      std::fprintf(stderr, "hdf5 %s: %llu rows (%llu expected), %llu out of order, checksum %s%s\n", prefix.c_str(),
                   static_cast<unsigned long long>(checksum.count),
                   static_cast<unsigned long long>(expected.checksum.count),
                   static_cast<unsigned long long>(outOfOrder), checksum == expected.checksum ? "equal" : "differs",
                   passed ? "" : ", a read failed");
      ok = false;
    }
    f.values[prefix + "seconds"] = seconds;
    f.values[prefix + "values"] = static_cast<double>(checksum.count);
    f.values[prefix + "bytes"] = DataBaseBytes(source);
    f.values[prefix + "cpu_s"] = cpu;
    f.values[prefix + "cpu_us_per_value"] = checksum.count > 0 ? cpu / static_cast<double>(checksum.count) * 1e6 : 0;
    f.values[prefix + "rss_mib"] = f.values["rss_mib"];
  }
  f.values["ok"] = ok ? 1 : 0;
  return f;
}
#endif

// ---- The parent ----

struct Options {
  double scale = 1.0;
  int rounds = 3;
  std::string folder;
  std::string csv;
  bool allowTmpfs = false;
};

const char* const kContenders[] = {"generator", "engine", "engine-value", "engine-nomeans", "sqlite", "sqlite-wide",
#ifdef MORVANE_BENCH_HDF5
                                   "hdf5",
#endif
                                   "raw"};
const char* const kReaders[] = {"engine-read-large", "engine-read", "engine-read-part", "engine-read-cold",
                                 "sqlite-read",       "sqlite-read-cold", "sqlite-wide-read", "sqlite-wide-read-cold",
#ifdef MORVANE_BENCH_HDF5
                                 "hdf5-read",         "hdf5-read-cold",
#endif
};

// Reads every file under the folder once, so a first read finds its pages cached whatever a cold
// read before it dropped.
void LoadCachedPages(const std::string& folder) {
  std::vector<char> chunk(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string CpuModel() {
  std::istringstream in(ReadText("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string FileSystemType(const std::string& folder, bool& tmpfs) {
  struct statfs st {};
  tmpfs = false;
  if (::statfs(folder.c_str(), &st) != 0) return "unknown";
  switch (static_cast<uint64_t>(st.f_type)) {
    case 0x01021994:
      tmpfs = true;
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794c7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(st.f_type));
      return hex;
    }
  }
}

std::string Hdf5Version() {
#ifdef MORVANE_BENCH_HDF5
  unsigned major = 0;
  unsigned minor = 0;
  unsigned release = 0;
  H5get_libversion(&major, &minor, &release);
  return "HDF5 " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
#else
  return "HDF5 missing (built without libhdf5-dev): no hdf5 rows";
#endif
}

// Runs one contender in a fresh child; its figures (ok 0 when it failed).
Figures Spawn(const std::string& self, const std::vector<std::string>& arguments) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> all{self};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures f = Figures::Parse(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.values["ok"] = 0;
  return f;
}

struct Row {
  std::vector<Figures> rounds;
  double Median(const std::string& key) const {
    std::vector<double> v;
    for (const Figures& f : rounds) {
      const auto found = f.values.find(key);
      if (found != f.values.end()) v.push_back(found->second);
    }
    return Percentile(v, 0.5);
  }
  // `prefix` picks one read of a read child's figures.
  static double Rate(const Figures& f, const std::string& prefix = "") {
    const auto seconds = f.values.find(prefix + "seconds");
    const auto values = f.values.find(prefix + "values");
    return seconds != f.values.end() && values != f.values.end() && seconds->second > 0 ? values->second / seconds->second
                                                                                        : 0;
  }
  double MedianRate(const std::string& prefix = "") const {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(Rate(f, prefix));
    return Percentile(v, 0.5);
  }
  // (max - min) / median of the rates.
  double Spread(const std::string& prefix = "") const {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(Rate(f, prefix));
    if (v.empty()) return 0;
    const double median = Percentile(v, 0.5);
    return median > 0 ? (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) / median : 0;
  }
  bool Has(const std::string& key) const {
    return std::any_of(rounds.begin(), rounds.end(), [&](const Figures& f) { return f.values.count(key) != 0; });
  }
  bool Ok() const {
    return !rounds.empty() && std::all_of(rounds.begin(), rounds.end(), [](const Figures& f) {
             const auto found = f.values.find("ok");
             return found != f.values.end() && found->second == 1;
           });
  }
};

// The figure in the format, or "" when it is missing.
std::string Figure(bool known, double value, const char* format) {
  if (!known) return "";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A table cell: "—" for a missing figure.
const char* Cell(const std::string& figure) { return figure.empty() ? "—" : figure.c_str(); }

// The write table of a workload with the engine rows' ratios to SQLite (key table and, for W1,
// wide table) and HDF5 and the database thread's CPU time per value, then the headline ratios
// and, for W1, the targets; false when a write's check failed.
bool PrintWrites(const std::string& workload, std::map<std::string, Row>& rows, std::ostringstream& csv) {
  const double sqlite = rows["sqlite"].MedianRate();
  const double wide = rows["sqlite-wide"].MedianRate();
  const double hdf5 = rows["hdf5"].MedianRate();
  std::printf("| contender | values | values/s | bytes/value disk | bytes/value logical | CPU s | "
              "DB thread CPU µs/value | peak RSS MiB | ÷ SQLite | ÷ SQLite wide | ÷ HDF5 | checks |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  bool ok = true;
  for (const char* contender : kContenders) {
    const Row& row = rows[contender];
    if (row.rounds.empty()) continue;
    const bool engine = std::string(contender).rfind("engine", 0) == 0;
    const double rate = row.MedianRate();
    const bool cpuKnown = engine && row.Has("db_thread_cpu_us_per_value");
    const double cpu = row.Median("db_thread_cpu_us_per_value");
    std::printf("| %s | %.0f | %.3g%s | %.2f | %.2f | %.2f | %s | %.0f | %s | %s | %s | %s |\n", contender,
                row.Median("values"), rate, row.Spread() > 0.10 ? " (noisy)" : "", row.Median("disk_bytes_per_value"),
                row.Median("logical_bytes_per_value"), row.Median("cpu_s"), Cell(Figure(cpuKnown, cpu, "%.3f")),
                row.Median("rss_mib"), Cell(Figure(engine && sqlite > 0, rate / sqlite, "%.2f")),
                Cell(Figure(engine && wide > 0, rate / wide, "%.2f")), Cell(Figure(engine && hdf5 > 0, rate / hdf5, "%.2f")),
                row.Ok() ? "pass" : "FAILED");
    csv << workload << ',' << contender << ',' << row.Median("values") << ',' << rate << ',' << row.Spread() << ','
        << row.Median("disk_bytes_per_value") << ',' << row.Median("logical_bytes_per_value") << ','
        << row.Median("cpu_s") << ',' << row.Median("rss_mib") << ',' << (row.Ok() ? 1 : 0) << ','
        << Figure(cpuKnown, cpu, "%.6g") << ',' << Figure(engine && sqlite > 0, rate / sqlite, "%.6g") << ','
        << Figure(engine && hdf5 > 0, rate / hdf5, "%.6g") << ",," << Figure(engine && wide > 0, rate / wide, "%.6g")
        << '\n';
    if (std::string(contender) != "generator") ok = ok && row.Ok();
  }
  const double nomeans = rows["engine-nomeans"].MedianRate();
  const double means = rows["engine"].MedianRate();
  const double raw = rows["raw"].MedianRate();
  std::printf("\nengine-nomeans ÷ SQLite %s (wide table %s), ÷ HDF5 %s; engine (means) ÷ SQLite %s (wide table %s), "
              "÷ HDF5 %s; engine ÷ raw %s\n",
              Cell(Figure(sqlite > 0, nomeans / sqlite, "%.2f")), Cell(Figure(wide > 0, nomeans / wide, "%.2f")),
              Cell(Figure(hdf5 > 0, nomeans / hdf5, "%.2f")), Cell(Figure(sqlite > 0, means / sqlite, "%.2f")),
              Cell(Figure(wide > 0, means / wide, "%.2f")), Cell(Figure(hdf5 > 0, means / hdf5, "%.2f")),
              Cell(Figure(raw > 0, means / raw, "%.3f")));
  if (workload == "W1") {
    const auto verdict = [](bool known, bool met) { return !known ? "not measured" : met ? "met" : "missed"; };
    const Row& plain = rows["engine-nomeans"];
    const bool cpuKnown = plain.Has("db_thread_cpu_us_per_value");
    const double cpu = plain.Median("db_thread_cpu_us_per_value");
    std::printf("targets (printed, never asserted): engine-nomeans ≥ 10 × SQLite %s; engine ≥ 5 × SQLite %s; "
                "database-thread CPU of engine-nomeans ≤ 0.15 µs per value %s (%s); HDF5 reported, no target\n",
                verdict(sqlite > 0, nomeans >= 10 * sqlite), verdict(sqlite > 0, means >= 5 * sqlite),
                verdict(cpuKnown, cpu <= 0.15), Cell(Figure(cpuKnown, cpu, "%.3f µs")));
  }
  std::printf("\n");
  return ok;
}

// The read table of a workload with the ratios to SQLite's ordered selects (key table and, for
// W1, wide table) and HDF5's read (first to first, second to second, cold to cold), then the
// targets; false when a read's check failed.
bool PrintReads(const std::string& workload, std::map<std::string, Row>& rows, std::ostringstream& csv) {
  struct Line {
    std::string label;
    const char* reader;
    std::string prefix;
    std::string sqlite;  // the SQLite read it is compared with
    std::string hdf5;    // the HDF5 read it is compared with
  };
  const bool multiPart = workload == "W2";
  std::vector<Line> lines{
      {"engine, full count 0x5FFFF, first", "engine-read-large", "first_", "ordered_first_", "first_"},
      {"engine, full count 0x5FFFF, second", "engine-read-large", "second_", "ordered_second_", "second_"},
      {"engine, default full count, first", "engine-read", "first_", "ordered_first_", "first_"},
      {"engine, default full count, second", "engine-read", "second_", "ordered_second_", "second_"},
      {"engine, default full count, cold", "engine-read-cold", "cold_", "ordered_cold_", "cold_"},
  };
  if (multiPart) {
    lines.push_back({"engine, one channel, first", "engine-read-part", "first_", "channel_", ""});
    lines.push_back({"engine, one channel, second", "engine-read-part", "second_", "channel_", ""});
  } else {
    lines.push_back({"engine, code 5 (1 min), first", "engine-read-part", "first_", "", ""});
    lines.push_back({"engine, code 5 (1 min), second", "engine-read-part", "second_", "", ""});
  }
  lines.push_back({"SQLite ordered select, first", "sqlite-read", "ordered_first_", "", ""});
  lines.push_back({"SQLite ordered select, second", "sqlite-read", "ordered_second_", "", ""});
  lines.push_back({"SQLite ordered select, cold", "sqlite-read-cold", "ordered_cold_", "", ""});
  lines.push_back({"SQLite range query", "sqlite-read", "range_", "", ""});
  lines.push_back({"SQLite wide table, first", "sqlite-wide-read", "ordered_first_", "", ""});
  lines.push_back({"SQLite wide table, second", "sqlite-wide-read", "ordered_second_", "", ""});
  lines.push_back({"SQLite wide table, cold", "sqlite-wide-read-cold", "ordered_cold_", "", ""});
  if (multiPart) lines.push_back({"SQLite one channel", "sqlite-read", "channel_", "", ""});
#ifdef MORVANE_BENCH_HDF5
  lines.push_back({"HDF5, 1,000 rows per read, first", "hdf5-read", "first_", "", ""});
  lines.push_back({"HDF5, 1,000 rows per read, second", "hdf5-read", "second_", "", ""});
  lines.push_back({"HDF5, 1,000 rows per read, cold", "hdf5-read-cold", "cold_", "", ""});
#endif

  std::printf("### %s reads\n\n", workload.c_str());
  std::printf("| read | values | values/s | MB/s | CPU s | CPU µs/value | peak RSS MiB | pauses | reader wait share | "
              "÷ SQLite | ÷ SQLite wide | ÷ HDF5 | checks |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  bool ok = true;
  for (Line& line : lines) {
    const Row& row = rows[line.reader];
    if (row.rounds.empty()) continue;
    const std::string& p = line.prefix;
    const double rate = row.MedianRate(p);
    std::vector<double> bytesRates;
    for (const Figures& f : row.rounds) {
      const auto bytes = f.values.find(p + "bytes");
      const auto seconds = f.values.find(p + "seconds");
      if (bytes != f.values.end() && seconds != f.values.end() && seconds->second > 0) {
        bytesRates.push_back(bytes->second / seconds->second / 1e6);
      }
    }
    const double megabytes = Percentile(bytesRates, 0.5);
    const bool cold = line.sqlite == "ordered_cold_";
    const double sqlite = line.sqlite.empty() ? 0 : rows[cold ? "sqlite-read-cold" : "sqlite-read"].MedianRate(line.sqlite);
    // The wide table answers the whole reads only.
    const double wide = line.sqlite.rfind("ordered_", 0) != 0
                            ? 0
                            : rows[cold ? "sqlite-wide-read-cold" : "sqlite-wide-read"].MedianRate(line.sqlite);
    const double hdf5 = line.hdf5.empty() ? 0
                        : line.hdf5 == "cold_" ? rows["hdf5-read-cold"].MedianRate(line.hdf5)
                                               : rows["hdf5-read"].MedianRate(line.hdf5);
    const bool engine = std::string(line.reader).rfind("engine", 0) == 0;
    if (p == "cold_" || p == "ordered_cold_") {
      // Pages the kernel kept: the read was not cold.
      const double resident = row.Median("cold_resident_share");
      if (resident > 0.05) line.label += " (pages not dropped: " + Figure(true, resident * 100, "%.0f") + " % resident)";
    }
    char pauses[32] = "—";
    char wait[32] = "—";
    if (engine) {
      std::snprintf(pauses, sizeof pauses, "%.0f", row.Median(p + "pauses"));
      std::snprintf(wait, sizeof wait, "%.3f", row.Median(p + "wait_share"));
    }
    const std::string cpuPerValue = Figure(row.Has(p + "cpu_us_per_value"), row.Median(p + "cpu_us_per_value"), "%.3f");
    std::printf("| %s | %.0f | %.3g%s | %s | %.2f | %s | %.0f | %s | %s | %s | %s | %s | %s |\n", line.label.c_str(),
                row.Median(p + "values"), rate, row.Spread(p) > 0.10 ? " (noisy)" : "",
                Cell(Figure(megabytes > 0, megabytes, "%.1f")), row.Median(p + "cpu_s"), Cell(cpuPerValue),
                row.Median(p + "rss_mib"), pauses, wait, Cell(Figure(sqlite > 0, rate / sqlite, "%.2f")),
                Cell(Figure(wide > 0, rate / wide, "%.2f")), Cell(Figure(hdf5 > 0, rate / hdf5, "%.2f")),
                row.Ok() ? "pass" : "FAILED");
    csv << workload << ',' << line.reader << '/' << p.substr(0, p.size() - 1) << ',' << row.Median(p + "values")
        << ',' << rate << ',' << row.Spread(p) << ",,," << row.Median(p + "cpu_s") << ',' << row.Median(p + "rss_mib")
        << ',' << (row.Ok() ? 1 : 0) << ",," << Figure(sqlite > 0, rate / sqlite, "%.6g") << ','
        << Figure(hdf5 > 0, rate / hdf5, "%.6g") << ',' << cpuPerValue << ',' << Figure(wide > 0, rate / wide, "%.6g")
        << '\n';
    ok = ok && row.Ok();
  }
  const auto verdict = [](bool known, bool met) { return !known ? "not measured" : met ? "met" : "missed"; };
  const double second = rows["engine-read"].MedianRate("second_");
  const double large = rows["engine-read-large"].MedianRate("second_");
  const double ordered = rows["sqlite-read"].MedianRate("ordered_second_");
  const bool cpuKnown = rows["engine-read"].Has("second_cpu_us_per_value");
  const double cpu = rows["engine-read"].Median("second_cpu_us_per_value");
  std::printf("\ntargets (printed, never asserted): the whole read (default full count, second) ÷ SQLite's ordered "
              "select (second) %s ≥ 2 %s (full count 0x5FFFF: %s); its CPU over all threads %s µs per value ≤ 0.1 %s; "
              "HDF5 reported, no target. Closing values read %.0f\n\n",
              Cell(Figure(ordered > 0, second / ordered, "%.2f")), verdict(ordered > 0, second >= 2 * ordered),
              Cell(Figure(ordered > 0, large / ordered, "%.2f")), Cell(Figure(cpuKnown, cpu, "%.3f")),
              verdict(cpuKnown, cpu <= 0.1), rows["engine-read"].Median("first_closing_values"));
  return ok;
}

int RunParent(const Options& options, const std::string& self) {
  const std::string folder = options.folder.empty()
                                 ? (fs::temp_directory_path() / ("morvane-engine-bench-" + std::to_string(::getpid()))).string()
                                 : options.folder;
  fs::create_directories(folder);
  bool tmpfs = false;
  const std::string fsType = FileSystemType(folder, tmpfs);
  struct statvfs space {};
  ::statvfs(folder.c_str(), &space);
  const double freeBytes = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
  utsname uts{};
  ::uname(&uts);
  const int tier = Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), false);
  const Morvane::TPMemoryTierValues& tierValues = Morvane::MemoryTierValues(tier);
#ifdef NDEBUG
  const char* buildType = "optimised (NDEBUG)";
#else
  const char* buildType = "debug";
#endif
  std::printf("# Engine benchmark: writes and reads\n\n");
  std::printf("- CPU: %s, %u cores\n- kernel: %s %s\n- folder: %s (%s, %.1f GiB free)\n", CpuModel().c_str(),
              std::thread::hardware_concurrency(), uts.sysname, uts.release, folder.c_str(), fsType.c_str(),
              freeBytes / 1073741824.0);
  std::printf("- SQLite %s; %s; build %s; scale %g; rounds %d\n", sqlite3_libversion(), Hdf5Version().c_str(),
              buildType, options.scale, options.rounds);
  std::printf("- memory tier %d: HDBCacheSize %u MiB, value frame %u bytes, HDBMaxAsyncCommands 64\n\n", tier,
              tierValues.cacheSize >> 20, tierValues.valueFrameSize);
  if (tmpfs && !options.allowTmpfs) {
    std::fprintf(stderr, "%s is tmpfs, where fdatasync costs nothing: give --allow-tmpfs to run there anyway\n",
                 folder.c_str());
    return 2;
  }
  // SQLite takes the most room: about 60 bytes per value at worst, twice while its WAL lives.
  const double largest = 1e8 * options.scale * 60 * 2;
  if (freeBytes < largest) {
    std::fprintf(stderr, "%s has %.1f GiB free; the largest contender needs about %.1f GiB\n", folder.c_str(),
                 freeBytes / 1073741824.0, largest / 1073741824.0);
    return 2;
  }

  std::ostringstream csv;
  csv << "workload,contender,values,values_per_s,spread,disk_bytes_per_value,logical_bytes_per_value,cpu_s,rss_mib,ok,"
         "db_thread_cpu_us_per_value,vs_sqlite,vs_hdf5,cpu_us_per_value,vs_sqlite_wide\n";
  bool allOk = true;
  for (const char* workload : {"W1", "W2"}) {
    const int contenderCount = static_cast<int>(std::size(kContenders));
    std::map<std::string, Row> rows;
    const std::string rawSource = folder + "/" + workload + "-engine-source";
    const std::string sqliteSource = folder + "/" + workload + "-sqlite-source";
    const std::string hdf5Source = folder + "/" + workload + "-hdf5-source";
    const std::string wideSource = folder + "/" + workload + "-sqlite-wide-source";
    // The wide table's rows, written and read, only where every channel runs at one rate.
    const bool wideFits = FitsWideTable(MakeWorkload(workload, options.scale));
    const auto skipped = [&](const std::string& contender) { return contender.rfind("sqlite-wide", 0) == 0 && !wideFits; };
    for (int round = 0; round < options.rounds; ++round) {
      for (int i = 0; i < contenderCount; ++i) {
        std::string contender = kContenders[(i + round) % contenderCount];
        // The raw row writes the target row's files of the first round.
        if ((contender == "raw" && !fs::exists(rawSource)) || skipped(contender)) continue;
        const std::string runFolder = folder + "/" + workload + "-" + contender + "-" + std::to_string(round);
        fs::remove_all(runFolder);
        fs::create_directories(runFolder);
        std::vector<std::string> arguments{"--child", contender, "--workload", workload, "--scale",
                                           std::to_string(options.scale), "--folder", runFolder};
        if (contender == "raw") {
          const double values = rows["engine"].rounds.empty() ? 0 : rows["engine"].rounds.front().values["values"];
          arguments.insert(arguments.end(), {"--source", rawSource, "--values", std::to_string(values)});
        }
        const Figures figures = Spawn(self, arguments);
        rows[contender].rounds.push_back(figures);
        if (contender == "engine" && !fs::exists(rawSource)) {
          fs::rename(runFolder, rawSource);
        } else if (contender == "sqlite" && !fs::exists(sqliteSource)) {
          fs::rename(runFolder, sqliteSource);
        } else if (contender == "sqlite-wide" && !fs::exists(wideSource)) {
          fs::rename(runFolder, wideSource);
        } else if (contender == "hdf5" && !fs::exists(hdf5Source)) {
          fs::rename(runFolder, hdf5Source);
        } else {
          fs::remove_all(runFolder);
        }
      }
      // A raw row skipped before its source existed runs at the end of the round.
      if (rows["raw"].rounds.size() < static_cast<size_t>(round + 1) && fs::exists(rawSource)) {
        const std::string runFolder = folder + "/" + workload + "-raw-" + std::to_string(round);
        fs::create_directories(runFolder);
        rows["raw"].rounds.push_back(Spawn(self, {"--child", "raw", "--workload", workload, "--folder", runFolder,
                                                  "--source", rawSource, "--values",
                                                  std::to_string(rows["engine"].rounds.front().values["values"])}));
        fs::remove_all(runFolder);
      }
    }
    // The reads, of the first round's engine, SQLite (both tables) and HDF5 files; a first read finds the
    // files' pages cached, a cold one drops them itself.
    const int readerCount = static_cast<int>(std::size(kReaders));
    for (int round = 0; round < options.rounds; ++round) {
      for (int i = 0; i < readerCount; ++i) {
        const std::string reader = kReaders[(i + round) % readerCount];
        if (skipped(reader)) continue;
        const std::string& source = reader.rfind("sqlite-wide", 0) == 0 ? wideSource
                                    : reader.rfind("sqlite", 0) == 0    ? sqliteSource
                                    : reader.rfind("hdf5", 0) == 0 ? hdf5Source
                                                                   : rawSource;
        if (!fs::exists(source)) {
          rows[reader].rounds.push_back(Figures{});
          continue;
        }
        if (reader.find("-cold") == std::string::npos) LoadCachedPages(source);
        rows[reader].rounds.push_back(Spawn(self, {"--child", reader, "--workload", workload, "--scale",
                                                   std::to_string(options.scale), "--folder", source}));
      }
    }
    fs::remove_all(rawSource);
    fs::remove_all(sqliteSource);
    fs::remove_all(hdf5Source);
    fs::remove_all(wideSource);

    std::printf("## %s%s\n\n", workload,
                std::string(workload) == "W1" ? ": 100 float channels at 1 ms, single file"
                                              : ": 55 mixed channels over an hour across midnight, day parts");
    allOk = PrintWrites(workload, rows, csv) && allOk;
    const Row& target = rows["engine"];
    std::printf("engine extras (target row, medians): wait share in the GetFull loops %.3f; drain pass p50 %.1f µs, "
                "p99 %.1f µs, max %.1f µs (\"DataBase\" is held for the pass); peak AddQueueBytes %.1f MiB; peak "
                "HDBValueMemory %.1f MiB; closing values %.0f; write-barrier syncs %.0f taking %.1f ms in all, "
                "%.3f of the final flush and close (%.1f ms)\n\n",
                target.Median("wait_share"), target.Median("pass_p50_us"), target.Median("pass_p99_us"),
                target.Median("pass_max_us"), target.Median("peak_queue_mib"), target.Median("peak_value_memory_mib"),
                target.Median("closing_values"), target.Median("barrier_syncs"), target.Median("barrier_ms"),
                target.Median("flush_barrier_share"), target.Median("flush_ms"));
    allOk = PrintReads(workload, rows, csv) && allOk;
  }
  const std::string csvPath = options.csv.empty() ? folder + "/engine-bench.csv" : options.csv;
  std::ofstream(csvPath) << csv.str();
  std::printf("CSV: %s\n", csvPath.c_str());
  if (options.folder.empty()) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != csvPath) fs::remove_all(entry.path());
    }
  }
  if (!allOk) std::fprintf(stderr, "a check failed (rows marked FAILED)\n");
  return allOk ? 0 : 1;
}

int RunChild(const std::map<std::string, std::string>& args) {
  const Workload w = MakeWorkload(args.at("--workload"), std::strtod(args.count("--scale") ? args.at("--scale").c_str() : "1", nullptr));
  const std::string& contender = args.at("--child");
  const std::string& folder = args.at("--folder");
  Figures f;
  if (contender == "generator") {
    f = RunGenerator(w);
  } else if (contender == "engine") {
    f = RunEngine(w, folder, EngineMode::Buffer);
  } else if (contender == "engine-value") {
    f = RunEngine(w, folder, EngineMode::Value);
  } else if (contender == "engine-nomeans") {
    f = RunEngine(w, folder, EngineMode::NoMeans);
  } else if (contender == "sqlite") {
    f = RunSqlite(w, folder);
  } else if (contender == "sqlite-wide") {
    f = RunSqliteWide(w, folder);
#ifdef MORVANE_BENCH_HDF5
  } else if (contender == "hdf5") {
    f = RunHdf5(w, folder);
  } else if (contender == "hdf5-read" || contender == "hdf5-read-cold") {
    f = RunHdf5Read(w, folder, contender == "hdf5-read-cold");
#endif
  } else if (contender == "engine-read" || contender == "engine-read-cold") {
    f = RunEngineRead(w, folder, 0, ReadShape::Whole, contender == "engine-read-cold");
  } else if (contender == "engine-read-large") {
    f = RunEngineRead(w, folder, kLargeFullCount, ReadShape::Whole, false);
  } else if (contender == "engine-read-part") {
    f = RunEngineRead(w, folder, 0, w.multiPart ? ReadShape::OneChannel : ReadShape::Means, false);
  } else if (contender == "sqlite-read" || contender == "sqlite-read-cold") {
    f = RunSqliteRead(w, folder, contender == "sqlite-read-cold", SqliteLayout::Keyed);
  } else if (contender == "sqlite-wide-read" || contender == "sqlite-wide-read-cold") {
    f = RunSqliteRead(w, folder, contender == "sqlite-wide-read-cold", SqliteLayout::Wide);
  } else if (contender == "raw") {
    f = RunRaw(args.at("--source"), folder, std::strtod(args.at("--values").c_str(), nullptr));
  } else {
    std::fprintf(stderr, "unknown contender %s\n", contender.c_str());
    return 2;
  }
  std::printf("%s\n", f.Line().c_str());
  std::fflush(stdout);
  return f.values["ok"] == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.scale = 0.001;
    } else if (arg == "--allow-tmpfs") {
      options.allowTmpfs = true;
    } else if (i + 1 < argc && arg.rfind("--", 0) == 0) {
      args[arg] = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--scale f] [--rounds n] [--folder dir] [--csv file] [--allow-tmpfs]\n",
                   argv[0]);
      return 2;
    }
  }
  if (args.count("--child")) return RunChild(args);
  if (args.count("--scale")) options.scale = std::strtod(args["--scale"].c_str(), nullptr);
  if (args.count("--rounds")) options.rounds = std::max(1, std::atoi(args["--rounds"].c_str()));
  if (args.count("--folder")) options.folder = args["--folder"];
  if (args.count("--csv")) options.csv = args["--csv"];
  if (options.scale <= 0) {
    std::fprintf(stderr, "--scale must be above 0\n");
    return 2;
  }
  return RunParent(options, fs::canonical("/proc/self/exe").string());
}
