#pragma once
// The named bits of a value's state word in the order the exports list them: the text
// export's names (translated where a key is given) and the XML export's.
#include <cstdint>

#include "Common/Values/TPValue.h"

namespace Morvane {

struct SPStateName {
  uint64_t bits;        // the name stands for any of these bits
  const char* key;      // the text export's message key; null: `text` as it is
  const char* text;     // the text export's literal name
  const char* xmlName;  // the XML export's State element text
};

using StateBits = Client::TPValueState;

inline constexpr SPStateName kStateNames[] = {
    {StateBits::Forced, "VALUE_STATE_FORCED", nullptr, "Forced"},
    {StateBits::Invalid | StateBits::InvalidUnusable, "VALUE_STATE_INVALID", nullptr, "Invalid"},
    {StateBits::Offline, nullptr, "Offline", "Offline"},
    {StateBits::TypeChanged, nullptr, "DatatypeChanged", "TypeChanged"},
    {StateBits::ParamError, nullptr, "ParamError", "ParamError"},
    {StateBits::ConfigError, "VALUE_STATE_CONFIG_ERROR", nullptr, "ConfigError"},
    {StateBits::HWFailure, "VALUE_STATE_HW_FAILURE", nullptr, "HWFailure"},
    {StateBits::Wirebreak, "VALUE_STATE_WIREBREAK", nullptr, "Wirebreak"},
    {StateBits::Overrange, "VALUE_STATE_OVERRANGE", nullptr, "Overrange"},
    {StateBits::Underrange, "VALUE_STATE_UNDERRANGE", nullptr, "Underrange"},
    {StateBits::Infinite, "VALUE_STATE_INFINITE", nullptr, "Infinite"},
    {StateBits::NaN, nullptr, "NaN", "NaN"},
    {StateBits::Incomplete, "VALUE_STATE_INCOMPLETE", nullptr, "Incomplete"},
    {StateBits::Intermittent, "VALUE_STATE_INTERMITTENT", nullptr, "Intermittent"},
    {StateBits::BackwardTime, nullptr, "BackwardTime", "BackwardTime"},
    {StateBits::SyncFailed, nullptr, "SyncFailed", "SyncFailed"},
    {StateBits::Recursion, nullptr, "Recursion", "Recursion"},
};

// The bits that make a state other than "Ok", the unnamed ones (0x40000, 0x800000,
// 0x10000000, bit 35) included.
inline constexpr uint64_t kNamedStateMask = 0x77F7F200ULL | (uint64_t{0xF} << 32);

}  // namespace Morvane
