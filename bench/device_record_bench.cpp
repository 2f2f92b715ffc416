// Device value records through the readers' path: size in the input, copy
// into one reused memory stream, read, decode, release; records/s and MB/s
// for big-endian floats, little-endian doubles, 32-byte texts, complex-value
// blocks and Block_V4 analog blocks of 1,024 samples, beside a plain memcpy
// of the same bytes (no library decodes this format to compare with).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "support/DeviceRecordSupport.h"

namespace {

using namespace DeviceRecordTest;
using namespace std::string_literals;

constexpr size_t kStreamBytes = 1 << 20;
constexpr int kBlockSamples = 1024;

// Copies of one record filling about a megabyte.
std::string Repeated(const std::string& record) {
  std::string bytes;
  while (bytes.size() + record.size() <= kStreamBytes) bytes += record;
  return bytes;
}

std::string Floats() { return Repeated(Record(Head(9), BigEndian(1.25f))); }
std::string Doubles() { return Repeated(Record(Head(10, 0x80), LittleEndian(-2.5))); }
std::string Texts() { return Repeated(Record(Head(16), LengthPayload(std::string(32, 't')))); }

// A big-endian complex-value record of kind 5 with 16-bit samples.
std::string ComplexBlocks() {
  std::string body = BigEndian<uint16_t>(32 + 2 * kBlockSamples) + "\x05\x00"s;
  body += BigEndian<uint16_t>(0) + BigEndian<uint16_t>(0) + "\x00\x80"s;
  body += BigEndian<uint16_t>(kBlockSamples) + BigEndian<uint32_t>(100) + BigEndian(0.5f) + BigEndian(0.0f);
  body += BigEndian<int16_t>(0) + std::string(6, '\0');
  for (int i = 0; i < kBlockSamples; ++i) body += BigEndian<int16_t>(static_cast<int16_t>(i * 7 - 3000));
  return Repeated(Record(Head(18), LengthPayload(body)));
}

std::string AnalogBlocks() {
  BlockV4 block;
  block.fields = LittleEndian<uint32_t>(10) + LittleEndian<uint32_t>(0) + LittleEndian(0.001f) + LittleEndian(0.0f) +
                 std::string(4, '\0') + LittleEndian<int32_t>(-1) + LittleEndian<uint32_t>(0) + LittleEndian(0.0f);
  for (int i = 0; i < kBlockSamples; ++i) block.data += LittleEndian<int32_t>(i * 1000 - 500'000);
  return Repeated(Record(Head(19, 0x80), LengthPayload(block.Bytes())));
}

void Decode(benchmark::State& state, const std::string& bytes, bool rawSamples) {
  Common::TPMemoryStream input;
  input.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  Common::TPMemoryStream record;
  record.SetMinCapacity(static_cast<uint32_t>(Tarnex::kMaxRecordSize));  // Clear keeps the buffer
  // With the thread's cell cache on: without it, a value made and released
  // alone lays out a fresh pool block each time (about 1,400 records/s).
  Common::EnableThreadMemCache(true);
  int64_t records = 0;
  for (auto _ : state) {
    input.Seek(0, Common::soBeginning);
    while (true) {
      const uint32_t size = Tarnex::GetValueRecordSize(input);
      if (size == 0 || size > input.Size() - input.Position()) break;
      record.Clear();
      record.CopyFromStream(&input, size);
      record.Seek(0, Common::soBeginning);
      Tarnex::TPVorkValue value;
      if (!Tarnex::ReadValueRecord(value, record)) break;
      Client::TPValue* made = value.GetValue(1, rawSamples);
      if (made) Client::TPValue::Release(made);
      ++records;
    }
  }
  Common::EnableThreadMemCache(false);
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void Copy(benchmark::State& state, const std::string& bytes) {
  std::vector<char> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BigEndianFloats(benchmark::State& state) { Decode(state, Floats(), true); }
void LittleEndianDoubles(benchmark::State& state) { Decode(state, Doubles(), true); }
void Texts32(benchmark::State& state) { Decode(state, Texts(), true); }
void ComplexBlocks1024(benchmark::State& state) { Decode(state, ComplexBlocks(), state.range(0) != 0); }
void AnalogBlocks1024(benchmark::State& state) { Decode(state, AnalogBlocks(), state.range(0) != 0); }
void MemcpyFloats(benchmark::State& state) { Copy(state, Floats()); }
void MemcpyAnalogBlocks(benchmark::State& state) { Copy(state, AnalogBlocks()); }

// Blocks with the argument 1 keep raw samples.
BENCHMARK(BigEndianFloats);
BENCHMARK(LittleEndianDoubles);
BENCHMARK(Texts32);
BENCHMARK(ComplexBlocks1024)->Arg(0)->Arg(1);
BENCHMARK(AnalogBlocks1024)->Arg(0)->Arg(1);
BENCHMARK(MemcpyFloats);
BENCHMARK(MemcpyAnalogBlocks);

}  // namespace
