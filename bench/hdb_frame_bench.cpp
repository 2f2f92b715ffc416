// Frame writes against plain positional writes of the same bytes to the same file system, and
// frame loads: at once without a database, and through the tickets of a running database.
// Frames of 1 KiB, 16 KiB and 128 KiB (the default value frame) are appended to a growing file
// that starts over every 64 MiB. Compare frames/s and bytes/s of BM_FrameWrite* with
// BM_PlainPwrite of the same size for the ratio. Rates are over wall-clock time: the ticket
// runs wait for the database's threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "Platform/FileSystem.h"

namespace {

using BenchSupport::BenchPath;

using BenchSupport::kRestartBytes;
constexpr int kLoadFrames = 256;
constexpr int kTicketBatch = 64;
constexpr int64_t kNoArgument = 0;

// A frame whose whole payload is written at once, as a value frame's first write is.
class BenchFrame : public HDB::TPFileFrame {
 public:
  BenchFrame(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, const std::string* content)
      : TPFileFrame(database, stream, HDB::ftChannelValue), content_(content) {
    SetInitialised();
    SetModified();
  }
  BenchFrame(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position)
      : TPFileFrame(database, stream, HDB::ftChannelValue, position) {
    SetUnpack(true);
  }
  ~BenchFrame() override { EndCommands(); }

 protected:
  bool DoStoreToMemStream(int) override {
    Common::TPMemoryStream& payload = Payload();
    payload.Clear();
    payload.SetSize(HDB::kFrameHeaderSize);
    payload.Seek(HDB::kFrameHeaderSize, Common::soBeginning);
    payload.Write(content_->data(), static_cast<int64_t>(content_->size()));
    SetPayloadCrc(Crc32Update(content_->data(), static_cast<int32_t>(content_->size()), kCrc32Start));
    return true;
  }
  bool DoLoadFromMemStream() override {
    const Common::TPMemoryStream& payload = Payload();
    const uint32_t crc = Crc32Update(payload.Memory(), static_cast<int32_t>(payload.Size()), kCrc32Start);
    SetDecoded(crc == GetHeader().PayloadCrc);
    return IsDecoded();
  }
  int GetFrameSize() override { return static_cast<int>(content_->size()) + HDB::kFrameHeaderSize; }

 private:
  const std::string* content_ = nullptr;
};

// A new database file holding its signature.
std::unique_ptr<Common::TPFileStream> NewFile(const std::string& path) {
  Platform::RemoveFile(path);
  auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{.preallocate = true});
  HDB::WriteFileSignature(*stream, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
  return stream;
}

// A running database and a way to run code on its thread.
class RunningDataBase {
 public:
  RunningDataBase() {
    db.Resume();
    while (!db.Initialized.load()) std::this_thread::yield();
  }
  ~RunningDataBase() {
    db.Stop();
    db.WaitFor();
  }
  // Runs `body` on the database thread; it answers a ticket, which is waited for.
  void RunAndWait(std::function<int()> body) {
    body_ = std::move(body);
    done_ = 0;
    db.CreateCommand(0, 0, HDB::CommandStep<&RunningDataBase::Start>(this), &kNoArgument);
    done_.wait(0);
  }
  // A ticket done when both are.
  int Join(int first, int second) { return db.CreateCommand(first, second, {}, &kNoArgument); }

  HDB::TPHistoricalDataBase db{1};

 private:
  int Start(int, HDB::SPCommandTicket*, int64_t) {
    const int ticket = body_();
    db.CreateCommand(ticket, 0, HDB::CommandStep<&RunningDataBase::Finish>(this), &kNoArgument);
    return 0;
  }
  int Finish(int, HDB::SPCommandTicket*, int64_t) {
    done_ = 1;
    done_.notify_one();
    return 0;
  }

  std::function<int()> body_;
  std::atomic<int> done_{0};
};

void SetRates(benchmark::State& state, int64_t frames, int64_t frameBytes) {
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * frameBytes);
}

void BM_PlainPwrite(benchmark::State& state) {
  BenchSupport::PlainPwrites(state, std::string(static_cast<size_t>(state.range(0)), 'v'), "plain");
}
BENCHMARK(BM_PlainPwrite)->Arg(1 << 10)->Arg(16 << 10)->Arg(128 << 10)->UseRealTime();

void BM_FrameWriteDirect(benchmark::State& state) {
  const int64_t bytes = state.range(0);
  const std::string path = BenchPath("direct");
  const std::string content(static_cast<size_t>(bytes - HDB::kFrameHeaderSize), 'v');
  auto stream = NewFile(path);
  for (auto _ : state) {
    if (stream->Size() > kRestartBytes) {
      state.PauseTiming();
      stream = NewFile(path);
      state.ResumeTiming();
    }
    BenchFrame frame(nullptr, stream.get(), &content);
    benchmark::DoNotOptimize(frame.SaveToFile(0));
  }
  SetRates(state, state.iterations(), bytes);
  stream.reset();
  Platform::RemoveFile(path);
}
BENCHMARK(BM_FrameWriteDirect)->Arg(1 << 10)->Arg(16 << 10)->Arg(128 << 10)->UseRealTime();

// Batches of frames queued at once for the IO worker, waited for together.
void BM_FrameWriteTickets(benchmark::State& state) {
  const int64_t bytes = state.range(0);
  const std::string path = BenchPath("tickets");
  const std::string content(static_cast<size_t>(bytes - HDB::kFrameHeaderSize), 'v');
  RunningDataBase running;
  auto stream = NewFile(path);
  std::vector<std::unique_ptr<BenchFrame>> frames;
  for (auto _ : state) {
    if (stream->Size() > kRestartBytes) {
      state.PauseTiming();
      stream = NewFile(path);
      state.ResumeTiming();
    }
    running.RunAndWait([&] {
      int all = 0;
      for (int i = 0; i < kTicketBatch; ++i) {
        frames.push_back(std::make_unique<BenchFrame>(&running.db, stream.get(), &content));
        all = running.Join(all, frames.back()->SaveToFile(0));
      }
      return all;
    });
    frames.clear();
  }
  SetRates(state, state.iterations() * kTicketBatch, bytes);
  stream.reset();
  Platform::RemoveFile(path);
}
BENCHMARK(BM_FrameWriteTickets)->Arg(1 << 10)->Arg(16 << 10)->Arg(128 << 10)->UseRealTime();

// A file of kLoadFrames frames; their positions.
std::vector<int64_t> WriteLoadFile(const std::string& path, int64_t bytes) {
  const std::string content(static_cast<size_t>(bytes - HDB::kFrameHeaderSize), 'v');
  auto stream = NewFile(path);
  std::vector<int64_t> positions;
  for (int i = 0; i < kLoadFrames; ++i) {
    BenchFrame frame(nullptr, stream.get(), &content);
    frame.SaveToFile(0);
    positions.push_back(frame.GetPosition());
  }
  return positions;
}

void BM_FrameLoadDirect(benchmark::State& state) {
  const int64_t bytes = state.range(0);
  const std::string path = BenchPath("loads");
  const std::vector<int64_t> positions = WriteLoadFile(path, bytes);
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  size_t next = 0;
  for (auto _ : state) {
    BenchFrame frame(nullptr, &stream, positions[next]);
    benchmark::DoNotOptimize(frame.LoadFromFile(0));
    next = (next + 1) % positions.size();
  }
  SetRates(state, state.iterations(), bytes);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_FrameLoadDirect)->Arg(1 << 10)->Arg(16 << 10)->Arg(128 << 10)->UseRealTime();

// Every frame of the file loaded as ordered loads, decoded on the unpack worker.
void BM_FrameLoadTickets(benchmark::State& state) {
  const int64_t bytes = state.range(0);
  const std::string path = BenchPath("loads");
  const std::vector<int64_t> positions = WriteLoadFile(path, bytes);
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  RunningDataBase running;
  std::vector<std::unique_ptr<BenchFrame>> frames;
  for (auto _ : state) {
    running.RunAndWait([&] {
      int all = 0;
      for (const int64_t position : positions) {
        frames.push_back(std::make_unique<BenchFrame>(&running.db, &stream, position));
        all = running.Join(all, frames.back()->LoadFromFile(0));
      }
      return all;
    });
    frames.clear();
  }
  SetRates(state, state.iterations() * kLoadFrames, bytes);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_FrameLoadTickets)->Arg(1 << 10)->Arg(16 << 10)->Arg(128 << 10)->UseRealTime();

}  // namespace
