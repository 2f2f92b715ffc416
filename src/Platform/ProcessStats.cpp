/*
 * Turns the text of /proc files into usage counters. ReadText fetches a whole file, ParseProcStat
 * or NamedValue picks numbers out of it, and TicksToNs converts clock ticks to nanoseconds.
 * ReadStat serves the process and its single threads alike, since their stat files share one
 * layout. ReadProcess fails when the stat text is missing or malformed, but unreadable I/O
 * counters only leave the caller's byte counts as they were.
 */
#include "Platform/ProcessStats.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Field numbers of /proc/<pid>/stat, counted from 1.
constexpr int kStatUserTime = 14;
constexpr int kStatKernelTime = 15;
constexpr int kStatNice = 19;
constexpr int kStatThreads = 20;
constexpr int kStatPolicy = 41;
constexpr int kStatFirstAfterName = 3;

bool ReadText(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  // Files under /proc report a size of 0, so the text is read until no more comes instead of by
  // size. A read interrupted by a signal is repeated.
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return !text.empty();
}

// Takes the number at the start of the text and ignores what follows it: "12 kB" gives 12. Empty
// text is a failure, and `value` then stays as it was.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc();
}

// The next blank-separated field of `rest`, removed from it; empty at the end.
std::string_view NextField(std::string_view& rest) {
  // The searches give npos when nothing is found; min turns that into the size, so a rest of
  // blanks alone yields an empty field and remove_prefix stays in range.
  const size_t start = std::min(rest.find_first_not_of(" \n"), rest.size());
  rest.remove_prefix(start);
  const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

int64_t TicksToNs(int64_t ticks) {
  static const int64_t ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Dividing first keeps the intermediate value small, away from overflow. At 100 ticks a second
  // one tick is 10,000,000 ns, so 250 ticks make 2.5 s.
  return ticks * (kNsPerSecond / ticksPerSecond);
}

TPCpuUsage UsageOf(const TPProcStat& stat) {
  TPCpuUsage usage;
  usage.kernelNs = TicksToNs(stat.kernelTicks);
  usage.userNs = TicksToNs(stat.userTicks);
  usage.policy = stat.policy;
  usage.nice = stat.nice;
  return usage;
}

bool ReadStat(const std::string& path, TPProcStat& stat) {
  std::string text;
  return ReadText(path, text) && ParseProcStat(text, stat);
}

// The value of "name: value" in a /proc text of such lines.
uint64_t NamedValue(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The colon must follow the name directly, so a longer name that merely begins with `name`
    // does not match. A name that is not found gives 0, the same as a value of 0.
    if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      uint64_t number = 0;
      ParseNumber(value, number);
      return number;
    }
    at = end + 1;
  }
  return 0;
}

int CountOpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return 0;
  int count = 0;
  while (const dirent* entry = readdir(folder)) {
    // Skips "." and "..". The listing includes the descriptor opendir itself holds: with only 0, 1
    // and 2 open it shows 4 entries, and the answer is 3.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // without the folder's own descriptor
}

class ProcUsageCounters : public TPUsageCounters {
 public:
  int64_t NowNs() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * kNsPerSecond + now.tv_nsec;
  }

  int ProcessorCount() override {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
  }

  pid_t MainThreadId() override { return getpid(); }

  bool ReadProcess(TPProcessCounters& counters) override {
    TPProcStat stat;
    if (!ReadStat("/proc/self/stat", stat)) return false;
    counters.cpu = UsageOf(stat);
    counters.threadCount = stat.threadCount;
    counters.openDescriptors = CountOpenDescriptors();
    std::string io;
    if (ReadText("/proc/self/io", io)) {
      counters.bytesRead = NamedValue(io, "rchar");
      counters.bytesWritten = NamedValue(io, "wchar");
    }
    return true;
  }

  // The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal ...".
  bool ReadMachineBusyNs(int64_t& busyNs) override {
    std::string text;
    // The blank after "cpu" tells the line of totals from those of single processors, such as
    // "cpu0".
    if (!ReadText("/proc/stat", text) || text.compare(0, 4, "cpu ") != 0) return false;
    std::string_view rest(text);
    rest = rest.substr(4, rest.find('\n') - 4);
    constexpr int kIdle = 3;
    constexpr int kIoWait = 4;
    constexpr int kFirstGuest = 8;  // guest times are part of the user time already
    int64_t busyTicks = 0;
    // For "100 0 50 800 20 0 5 0" the idle 800 and the iowait 20 are left out and the sum is 155
    // ticks, 1.55 s at 100 ticks a second.
    for (int field = 0; field < kFirstGuest; ++field) {
      int64_t ticks = 0;
      if (!ParseNumber(NextField(rest), ticks)) return false;
      if (field != kIdle && field != kIoWait) busyTicks += ticks;
    }
    busyNs = TicksToNs(busyTicks);
    return true;
  }

  bool ReadThread(pid_t threadId, TPCpuUsage& usage) override {
    TPProcStat stat;
    // The task folder lists only this process's threads, so the ID of another process's thread
    // fails like that of an ended one.
    if (!ReadStat("/proc/self/task/" + std::to_string(threadId) + "/stat", stat)) return false;
    usage = UsageOf(stat);
    return true;
  }
};

}  // namespace

TPUsageCounters& SystemUsageCounters() {
  // Made on the first call; the language makes sure that threads arriving together still get one
  // finished object.
  static ProcUsageCounters counters;
  return counters;
}

bool ParseProcStat(std::string_view text, TPProcStat& stat) {
  // The last ")" ends the name, even when the name holds one: in "7 (a) b) S 1" the rest starts at
  // "S", field 3.
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string_view::npos) return false;
  std::string_view rest = text.substr(nameEnd + 1);
  for (int field = kStatFirstAfterName; field <= kStatPolicy; ++field) {
    const std::string_view value = NextField(rest);
    bool ok = true;
    switch (field) {
      case kStatUserTime:
        ok = ParseNumber(value, stat.userTicks);
        break;
      case kStatKernelTime:
        ok = ParseNumber(value, stat.kernelTicks);
        break;
      case kStatNice:
        ok = ParseNumber(value, stat.nice);
        break;
      case kStatThreads:
        ok = ParseNumber(value, stat.threadCount);
        break;
      case kStatPolicy:
        ok = ParseNumber(value, stat.policy);
        break;
      default:
        // Goes on with the next field, past the check below, since unused fields such as the state
        // letter need not be numbers.
        continue;
    }
    // A text that ends before field 41 fails here too, as its missing fields come out empty.
    // `stat` may then be partly filled.
    if (!ok) return false;
  }
  return true;
}
