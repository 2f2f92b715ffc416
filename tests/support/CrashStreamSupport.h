#pragma once
// The seeded streams of values that the crash tests write in a child process and read back in
// the test: value k of a stream is made from the seed and k alone, so that either side makes
// any value again. The part file's stream: eight channels in turn (floats, doubles, 8-bit
// texts, UTF-8 texts, block-time values, markers, floats and doubles), 1 ns apart, each channel
// 10 ms on per round. The databases' stream: the first four of them, 1 ms apart.
// No test framework here: the writer programs include it too.
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "support/MarkerValueSupport.h"

namespace CrashStream {

inline constexpr int kChannels = 8;
inline constexpr int64_t kRoundNs = 10'000'000;  // 10 ms
inline constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
// The writer flushes behind every so many values.
inline constexpr int64_t kValuesPerFlush = 20'000;
// And ends on its own after so many (the test kills it long before).
inline constexpr int64_t kMaxValues = 40'000'000;
// The mean precision code of the part.
inline constexpr uint8_t kMeanCode = 2;

// How the channels of a stream follow one another.
struct TPShape {
  int64_t channels;
  int64_t channelStepNs;  // from one channel's value to the next one's
};
inline constexpr TPShape kPartShape{kChannels, 1};
inline constexpr TPShape kDataBaseShape{4, 1'000'000};

inline uint64_t Mix(uint64_t seed, uint64_t k) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + k + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A round of the stream: the part file's 10 ms, the databases' one step for each channel.
inline constexpr int64_t RoundOf(const TPShape& shape) {
  return shape.channelStepNs == 1 ? kRoundNs : shape.channels * shape.channelStepNs;
}
inline int64_t ChannelOf(int64_t k, const TPShape& shape = kPartShape) { return 1 + k % shape.channels; }
inline int64_t TimeOf(int64_t k, const TPShape& shape = kPartShape) {
  return kStart + (k / shape.channels) * RoundOf(shape) + ChannelOf(k, shape) * shape.channelStepNs;
}
// The index of the value of `channel` at `time`; -1 for a time no value of the stream has.
inline int64_t IndexOf(int64_t channel, int64_t time, const TPShape& shape = kPartShape) {
  const int64_t offset = time - kStart - channel * shape.channelStepNs;
  const int64_t round = RoundOf(shape);
  if (channel < 1 || channel > shape.channels || offset < 0 || offset % round != 0) return -1;
  return offset / round * shape.channels + (channel - 1);
}

inline TPUTCTime StampOf(int64_t k, const TPShape& shape) {
  TPUTCTime time = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
  time.count = TimeOf(k, shape);
  return time;
}

// Value k of the stream of `seed`, with one reference for the caller.
inline Client::TPValue* Make(uint64_t seed, int64_t k, const TPShape& shape = kPartShape) {
  const uint64_t bits = Mix(seed, static_cast<uint64_t>(k));
  const int64_t channel = ChannelOf(k, shape);
  const TPUTCTime time = StampOf(k, shape);
  const auto sample = Client::TPValueKind::Sample;
  const std::string text = "text " + std::to_string(bits % 100'000) + std::string(bits % 23, 'x');
  switch (channel) {
    case 1:
    case 7:
      return Client::TPValue::NewFloat(channel, time, 0, sample, static_cast<float>(bits % 10'000) / 8);
    case 2:
    case 8:
      return Client::TPValue::NewDouble(channel, time, 0, sample, static_cast<double>(bits % 1'000'000) / 3);
    case 3:
      return Client::TPValue::NewText(channel, time, 0, sample, text);
    case 4:
      return Client::TPValue::NewWideText(channel, time, 0, sample,
                                          u"wide \u00e4\u00f6 " + std::u16string(bits % 7, u'\u20ac'));
    case 5: {
      std::vector<int32_t> raw(1 + bits % 12);
      for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<int32_t>((bits >> (i % 48)) % 2000) - 1000;
      return Client::TPValue::NewBlockTime(
          channel, time, 0,
          new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()), int64_t{100'000} << 16,
                                       1.0f, 0.0f, raw.data()));
    }
    default:
      return TestSupport::MarkerValue(channel, time, text, static_cast<int64_t>(bits >> 1));
  }
}

}  // namespace CrashStream
