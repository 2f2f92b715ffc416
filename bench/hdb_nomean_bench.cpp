// The no-mean store: markers added per second with a save every 1,000 (in a running database,
// its IO worker writing the frames), the time to load a chain of 100,000 markers, and markers
// handed to a read group per second through the read buffer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchDataBase.h"
#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPMarker.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"
#include "Platform/FileSystem.h"

namespace {

using BenchSupport::BenchPath;
using BenchSupport::RunningDataBase;
using Client::TPValue;

constexpr int kMarkers = 100'000;
// Must divide kMarkers without remainder, because WriteChain fills whole batches without checking
// the total: 100,000 / 1,000 gives 100 saves.
constexpr int kPerSave = 1'000;
// Markers go round the channels in turn, which gives 100,000 / 20 = 5,000 for each.
constexpr int64_t kChannels = 20;
constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kGroup = 0x4E4D;

// Marker i goes to channel 1 + i % 20 at i ms after kStart: i = 25 gives channel 6 at 25 ms. The
// caller must release the returned value.
TPValue* NewMarker(int i) {
  auto* marker = new Client::TPMarker;
  marker->Text = "Marker " + std::to_string(i);
  marker->Info = "Run 7";
  TPUTCTime time;
  time.count = kStart + i * kMs;
  time.flags = TPUTCTime::FlagValid;
  TPValue* value = TPValue::NewNone(1 + i % kChannels, time, Client::TPValueState::NoMean, Client::TPValueKind::Sample);
  // NewNone starts the value without a payload, so the type, the HeapPayload flag and the pointer
  // have to be set together to make it a marker.
  value->type = Client::TPValueType::Marker;
  value->state |= Client::TPValueState::HeapPayload;
  // The size passed is the marker's stream size with its text in Cp1252, not the size of the
  // object in memory.
  value->SetHeapPayload(marker, static_cast<uint32_t>(marker->GetStreamSize(Client::TPTextEncoding::Cp1252)));
  return value;
}

// A part file: its stream and header frame.
class BenchPart : public HDB::TPNoMeanOwner {
 public:
  // A new part gets a fresh header frame and a signature; an existing one gets a header frame at
  // the fixed position, which OpenPart then loads. The signature is written here, before OpenPart
  // saves the header.
  BenchPart(HDB::TPHistoricalDataBase* db, const std::string& path, bool create)
      : stream(path, Common::TPFileStreamOptions{}),
        header(create ? std::make_unique<HDB::TPHeaderFrame>(db, &stream)
                      : std::make_unique<HDB::TPHeaderFrame>(db, &stream, HDB::TPHeaderFrame::kPosition)) {
    if (create) HDB::WriteFileSignature(stream, 23, false);
  }
  // Has to agree with the version passed to WriteFileSignature.
  int32_t GetFormatVersion() override { return 23; }
  // Refuses every raise, so the part stays at the version above.
  bool RaiseFileVersion(int32_t) override { return false; }
  std::string GetPartName() override { return "bench.hds"; }

  // Declared before the header, which is built on its address: members are constructed in this
  // order and destroyed in reverse.
  Common::TPFileStream stream;
  std::unique_ptr<HDB::TPHeaderFrame> header;
};

// A part with its store, opened (and loaded) on the database thread; closed on it at the end.
struct OpenPart {
  OpenPart(RunningDataBase& running, const std::string& path, bool create) : running(running) {
    // The header's ticket is waited for before the store is built, since the store works on that
    // header.
    running.RunAndWait([&] {
      part = std::make_unique<BenchPart>(&running.db, path, create);
      return create ? part->header->SaveToFile(0) : part->header->LoadFromFile(0);
    });
    running.RunAndWait([&] {
      store = std::make_unique<HDB::TPNoMeanValueContainer>(&running.db, part->header.get(), &part->stream,
                                                            part.get());
      return store->LoadFromFile(0);
    });
  }
  ~OpenPart() {
    running.Run([&] {
      // The store goes first because it was given raw pointers to the part, its stream and its
      // header.
      store.reset();
      part.reset();
    });
  }

  // Used again by the destructor, so the database must outlive this object; the callers declare it
  // first.
  RunningDataBase& running;
  std::unique_ptr<BenchPart> part;
  std::unique_ptr<HDB::TPNoMeanValueContainer> store;
};

// Adds 100,000 markers to a new file with a save every 1,000 and waits for the writes; the
// number of markers the store took.
int WriteChain(RunningDataBase& running, const std::string& path) {
  Platform::RemoveFile(path);
  OpenPart open(running, path, true);
  int taken = 0;
  // The saves run on while the next markers come in; each save waits for the one before.
  for (int first = 0; first < kMarkers; first += kPerSave) {
    running.RunAndKeep([&] {
      for (int i = first; i < first + kPerSave; ++i) {
        TPValue* marker = NewMarker(i);
        // Refused markers are left out of the count, so a caller sees a refusal as a result below
        // kMarkers.
        taken += open.store->AddValue(marker) ? 1 : 0;
        // Gives up the reference from NewMarker, whether or not the store took the marker.
        TPValue::Release(marker);
      }
      return open.store->SaveToFile(0);
    });
  }
  running.WaitForKept();
  // The header is saved again only after the last chain write is done, because the next OpenPart
  // on this file starts by loading it.
  running.RunAndWait([&] { return open.part->header->SaveToFile(0); });
  return taken;
}

// Nothing is paused, so the rate also includes building the markers, creating the file and closing
// the part.
void BM_NoMeanAddAndSave(benchmark::State& state) {
  RunningDataBase running;
  const std::string path = BenchPath("nomean.hds");
  for (auto _ : state) {
    if (WriteChain(running, path) != kMarkers) state.SkipWithError("the store refused markers");
  }
  state.SetItemsProcessed(state.iterations() * kMarkers);
  Platform::RemoveFile(path);
}
// Wall-clock time is needed because the work runs on the database's threads, which the CPU time of
// the benchmark thread would miss.
BENCHMARK(BM_NoMeanAddAndSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain is written once, untimed. Each round then times opening the part, loading the store,
// the count and closing.
void BM_NoMeanLoadChain(benchmark::State& state) {
  RunningDataBase running;
  const std::string path = BenchPath("nomean-load.hds");
  if (WriteChain(running, path) != kMarkers) state.SkipWithError("the store refused markers");
  for (auto _ : state) {
    OpenPart open(running, path, false);
    size_t values = 0;
    running.Run([&] { values = open.store->GetValueCount(); });
    // A chain loaded only in part would show up as a faster load, so the count is checked in each
    // round.
    if (values != kMarkers) state.SkipWithError("the chain did not load whole");
  }
  state.SetItemsProcessed(state.iterations() * kMarkers);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_NoMeanLoadChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoMeanRead(benchmark::State& state) {
  RunningDataBase running;
  const std::string path = BenchPath("nomean-read.hds");
  if (WriteChain(running, path) != kMarkers) state.SkipWithError("the store refused markers");
  OpenPart open(running, path, false);
  Client::SPDataRequest request;
  // The last marker lies at kStart + 99,999 ms, so an end at 100,000 ms takes it in whether or not
  // the end itself belongs to the range.
  request.EndTime.count = kStart + kMarkers * kMs;
  request.EndTime.flags = TPUTCTime::FlagValid;
  request.BeginTime.count = kStart;
  request.BeginTime.flags = TPUTCTime::FlagValid;
  request.Active = 1;
  BenchSupport::StartReadGroup(running.db, kGroup, kChannels, request, 2 * kMarkers);
  for (auto _ : state) {
    running.RunAndWait([&] { return open.store->ReadValues(0, kGroup); });
    Common::TPValueList values;
    // Drained in each round, as values left in the buffer would add to the next round's count. The
    // drained values are released here, one by one.
    running.db.ReadValueBuffer(kGroup, values);
    if (values.size() != kMarkers) state.SkipWithError(("the read handed over " + std::to_string(values.size()) + " markers").c_str());
    for (TPValue* value : values) TPValue::Release(value);
  }
  state.SetItemsProcessed(state.iterations() * kMarkers);
  running.db.DeleteReadGroup(kGroup);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_NoMeanRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
