#pragma once
// TPBlockSplitter: how a block value reaches the means of a part. A block-time value (type 12)
// that lies in one mean interval gives its own statistics (mean, minimum, maximum, last
// sample); a longer usable one with dense samples gives statistics per interval it touches; any
// other gives its samples one by one. A block-bool value (type 14) inside one interval gives its
// statistics, any other its transitions one by one. Each derived value goes to a sink with the
// samples (or transitions) of the block it stands for; statistics and samples of the block's
// own interval are handed on to the part's mean classes, single samples are routed to the part
// that holds their time.
//
// Stateless; any thread. Times are ns since 1979-12-30; products and quotients of times and
// counts are taken in 128 bits, intervals found by floor (times before the origin are
// negative).
#include <cstdint>
#include <functional>

#include "Common/Values/TPValue.h"

namespace HDB {

// Where a derived value goes: the part's own mean classes, or the part of its time.
enum class TPSplitTarget : uint8_t { HandOn, Route };

// A derived value (the splitter releases its reference after the call; a sink that keeps it
// takes one of its own), the first and last sample (or transition) of the block it stands
// for, and where it goes.
using TPSplitSink = std::function<void(Client::TPValue* derived, uint32_t first, uint32_t last, TPSplitTarget target)>;

class TPBlockSplitter {
 public:
  enum class TPSplit : uint8_t { WholeBlock, Intervals, Samples, Transitions };

  // The split of a block-time value for means of `interval` ns in a part that ends at `partEnd`.
  static TPSplit ChooseBlockTimeSplit(const Client::TPValue& block, int64_t interval, int64_t partEnd);
  // The split of a block-bool value for means of `interval` ns.
  static TPSplit ChooseBlockBoolSplit(const Client::TPValue& block, int64_t interval);

  static void SplitBlockTime(const Client::TPValue& block, int64_t interval, int64_t partEnd, const TPSplitSink& sink);
  static void SplitBlockBool(const Client::TPValue& block, int64_t interval, const TPSplitSink& sink);

  // The time of sample i of a block at t0 whose samples lie `step` apart (16.16 fixed-point ns).
  static int64_t SampleTime(int64_t t0, int64_t step, uint32_t i);
  // Whether a block of `duration` ns at t0 ends within the interval that holds t0 (at its end
  // exactly too, unless `strict`).
  static bool EndsInItsInterval(int64_t t0, int64_t duration, int64_t interval, bool strict);
};

}  // namespace HDB
