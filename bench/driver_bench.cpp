// The conversion driver: ms per source of a run of 200 tiny sources whose fake importer opens
// and closes a new database each, and ns per UpdateProgress without a front, with the console
// front on a pipe and on a terminal (a pseudo-terminal whose other end is drained).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/MorvaneMessages.h"

namespace {

constexpr int kSources = 200;

void ConversionRun(benchmark::State& state) {
  HDB::HDBDataBaseStartup();
  Morvane::RegisterMorvaneMessages();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "driver_bench";
  Morvane::TPConverterTable table;
  // Stands in for the real importer: it never reads the source, so the run measures the driver
  // plus opening and closing one database per source.
  table.convertDwkFile = [](const std::string&, const std::string& dest, const Morvane::TPConversionOptions&) {
    bool result = Morvane::OpenHdsFile(dest, false, 5);
    // The close is attempted whenever a database is present, even after a failed open, and a
    // failed close turns the result false.
    if (Morvane::ConvertDataBase != nullptr && !Morvane::CloseHdsFile()) result = false;
    return result;
  };
  Morvane::TPConversionOptions options;
  options.toHds = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // ConvertFiles receives no list of sources, so they go through this shared list, which is
    // emptied first to keep earlier entries out.
    Morvane::SourceFileList.clear();
    for (int i = 0; i < kSources; ++i) {
      const std::string source = (folder / ("s" + std::to_string(i) + ".dwk")).string();
      std::ofstream(source) << "x";
      Morvane::SourceFileList.push_back(source);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!Morvane::ConvertFiles(options, table)) state.SkipWithError("a conversion failed");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Only the ConvertFiles call lies between the two clock readings; a run of 500 ms gives 500 /
    // 200 = 2.5 ms per source.
    state.counters["ms_per_source"] = ms / kSources;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(ConversionRun)->Iterations(1)->Unit(benchmark::kMillisecond);

void UpdateProgressCalls(benchmark::State& state, Morvane::TPConversionFront* front) {
  const std::vector<std::string> sources = {"a.dwk", "b.dwk", "c.dwk", "d.dwk"};
  Morvane::TPConverterProgress progress(sources, front);
  progress.SetCurrentFile(1, 0, "");
  uint64_t done = 0;
  for (auto _ : state) {
    progress.UpdateProgress(done, 10'000'000);
    // Wraps before reaching the total: after 9'999'999 comes 0, so the reported position stays
    // below 10'000'000 however many iterations run.
    done = (done + 1) % 10'000'000;
  }
}

void NoFront(benchmark::State& state) { UpdateProgressCalls(state, nullptr); }
BENCHMARK(NoFront);

void Pipe(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  // Without a reader the pipe's buffer would fill and the front's writes would block.
  std::thread drain([&] {
    char buffer[4096];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  {
    Morvane::TPConsoleFront front(fds[1], 80);
    UpdateProgressCalls(state, &front);
  }
  // Closing the only write end makes the blocked read return 0, which ends the drain thread;
  // joining first would hang. The read end stays open until the thread has finished with it.
  close(fds[1]);
  drain.join();
  close(fds[0]);
}
BENCHMARK(Pipe);

void Terminal(benchmark::State& state) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return state.SkipWithError("no pty");
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  tcgetattr(slave, &raw);
  // Raw mode turns off output processing, such as expanding a newline to carriage return and
  // newline, so the front's bytes pass through unaltered.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::thread drain([&] {
    char buffer[4096];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  });
  {
    Morvane::TPConsoleFront front(slave, 80);
    UpdateProgressCalls(state, &front);
  }
  // With the last slave descriptor closed, read on the master returns 0 or an error such as EIO on
  // Linux; the loop's "> 0" test ends on either, so the join can return.
  close(slave);
  drain.join();
  close(master);
}
BENCHMARK(Terminal);

}  // namespace
