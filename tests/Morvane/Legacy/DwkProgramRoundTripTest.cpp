// Both legacy round trips through the real program, headless, under UTC and Europe/Berlin across
// the autumn hour of 2023-10-29, against the legacy conversions reference (legacy_map.py):
// database -> legacy -> database, and a reference-written legacy file -> database -> legacy.
// Every legacy file the program writes passes dwk_format.py check.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Import/MemExportProgramSupport.h"
#include "Morvane/MorvaneMessages.h"
#include "LegacyTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using MiniJson::Value;

// The state every fixture value starts from; further state bits are or-ed onto it.
constexpr uint64_t kScalar = TPValueState::ScalarPayload;
constexpr int64_t kMinuteNs = 60 * kNsPerSecond;
// File names take their tag from the first letter alone: 'U' gives utc, anything else berlin. A
// third zone would therefore reuse one of the two sets of paths within the same test.
const char* const kZones[] = {"UTC", "Europe/Berlin"};

// ---------------------------------------------------------------- JSON out

// A JSON string of UTF-8 text, every non-ASCII character as \u escapes (surrogate pairs above
// the basic plane), so the reader's locale does not matter.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  char item[16];
  for (size_t n = 0; n < text.size();) {
    const auto byte = static_cast<unsigned char>(text[n]);
    uint32_t code = byte;
    size_t length = 1;
    // The lead byte is tested from the highest range down, since a four-byte lead also passes the
    // lower tests. A stray continuation byte matches none of them and is taken as a one-byte
    // character of its own value.
    if (byte >= 0xF0) {
      code = byte & 0x07u;
      length = 4;
    } else if (byte >= 0xE0) {
      code = byte & 0x0Fu;
      length = 3;
    } else if (byte >= 0xC0) {
      code = byte & 0x1Fu;
      length = 2;
    }
    // The bound on n + k stops a sequence cut off by the end of the text from reading past it; n
    // then lands behind the end and the loop finishes.
    for (size_t k = 1; k < length && n + k < text.size(); ++k) code = code << 6 | (text[n + k] & 0x3Fu);
    n += length;
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code >= 0x20 && code < 0x7F) {
      out += static_cast<char>(code);
    } else if (code > 0xFFFF) {
      // Splits the code into a surrogate pair. U+1D11E, which the fixture holds, becomes 0xD11E
      // here; its upper ten bits 0x34 give d834 and its lower ten 0x11E give dd1e.
      code -= 0x10000;
      std::snprintf(item, sizeof item, "\\u%04x\\u%04x", 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
      out += item;
    } else {
      std::snprintf(item, sizeof item, "\\u%04x", code);
      out += item;
    }
  }
  return out + "\"";
}

// Floating-point payloads travel as quoted bit patterns, because a JSON number has no form for NaN
// or infinity and a decimal would lose NaN payloads. 1.25f goes as the bits 3FA00000.
std::string Bits32(float x) { return "\"" + MemExportProgram::Hex(std::bit_cast<uint32_t>(x), 8) + "\""; }
std::string Bits64(double x) { return "\"" + MemExportProgram::Hex(std::bit_cast<uint64_t>(x), 16) + "\""; }

// ---------------------------------------------------------------- a database read back

struct SPConfigDump {
  // ReadConfigs fills this struct by position, so the order of the fields matters: swapping two
  // neighbours of the same type still compiles and mixes up their contents.
  std::string name, unit, description, format;
  double minimum = 0, maximum = 0, tolerance = 0;
  int type = 0, channelType = 0, hardwareType = 0, moduleNumber = 0, channelNumber = 0;
};

// One channel of a dump. DumpDataBase creates it with the ID only; ReadConfigs then adds the
// configuration and sets `configured`, and the values are moved in last. Its values are released
// by the SPDataBaseDump that holds it, not by this struct.
struct SPChannelDump {
  int64_t id = 0;
  SPConfigDump config;
  bool configured = false;
  std::vector<TPValue*> values;  // owned
};

// A database read back as the converter does, with the configurations of its last time.
struct SPDataBaseDump {
  // Stays false until DumpDataBase has seen a complete, undamaged read; the rest of the dump means
  // nothing before that.
  bool ok = false;
  int64_t first = 0, last = 0;
  std::vector<SPChannelDump> channels;

  SPDataBaseDump() = default;
  // The destructor releases the values, so a copy would release each of them twice. Declaring this
  // constructor also removes the implicit default one, which is why that is spelled out above.
  SPDataBaseDump(const SPDataBaseDump&) = delete;
  ~SPDataBaseDump() {
    for (SPChannelDump& channel : channels) {
      for (TPValue* value : channel.values) TPValue::Release(value);
    }
  }
};

// Asks for the configurations of the channels already listed in the dump, so the list must be
// filled first. A channel that gets no answer keeps `configured` false, which the tests check.
void ReadConfigs(HDB::TPWriteDataBase& db, ReadBack::SPSleepPump& pump, SPDataBaseDump& dump) {
  const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  if (group == nullptr) return;
  group->Lock();
  for (const SPChannelDump& channel : dump.channels) group->AddChannel(channel.id);
  group->Unlock();
  size_t got = 0;
  if (db.StartChannelConfig(groupId, db.GetLastTime())) {
    ReadBack::PumpUntil(pump, [&] {
      // Takes values until the group gives none, then leaves the next round to the pump.
      for (TPValue* value = db.ReadNextValue(groupId, false); value != nullptr;
           value = db.ReadNextValue(groupId, false)) {
        const auto* channel = static_cast<const Client::TPChannel*>(value->GetChannelConfig());
        for (SPChannelDump& dumped : dump.channels) {
          // A value without a configuration, or with one for an unlisted channel, changes nothing
          // here but is still released and counted below.
          if (channel == nullptr || dumped.id != channel->GetID()) continue;
          dumped.configured = true;
          // Copies the fields in the declaration order of SPConfigDump. The copy is needed because
          // the value that supplied the channel is released right after.
          dumped.config = {channel->GetName(),   channel->GetUnit(),      channel->Description,
                           channel->ValueFormat, channel->RangeMin,       channel->RangeMax,
                           channel->StoreTolerance, channel->ValueType,   channel->TypeMajor,
                           channel->HardwareType,   channel->ModuleNumber, channel->ChannelNumber};
        }
        TPValue::Release(value);
        ++got;
      }
      // The wait ends by the number of values received, not of channels matched: six channels need
      // six values. With no channels listed it is over at once.
      return got >= dump.channels.size();
    });
  }
  // The reference from GetReadGroupRef is given back before the group is deleted by its ID.
  Client::TPChannelGroup::Release(group);
  db.DeleteReadGroup(groupId);
}

// Reads the database in one go and sorts the values by pass. Pass n belongs to the n-th listed
// channel, while the pass over all channels only counts towards `ok`; its values are not kept.
void DumpDataBase(const std::string& path, SPDataBaseDump& dump) {
  bool fatal = false;
  std::map<int, std::vector<TPValue*>> passes;
  ReadBack::SPReadBack back;
  const auto use = [&](HDB::TPWriteDataBase& db, ReadBack::SPSleepPump& pump) {
    dump.first = db.GetFirstTime().count;
    dump.last = db.GetLastTime().count;
    // The callback takes over each value it is handed, so every pass must end up either in the
    // dump or released below.
    back = ReadBack::ReadAsConverter(db, {}, pump, [&](int pass, TPValue* value) { passes[pass].push_back(value); });
    for (const int64_t id : back.listedChannels) dump.channels.push_back({id, {}, false, {}});
    // Runs last inside the callback: it needs the channel list from the line above and the
    // database still open.
    ReadConfigs(db, pump, dump);
  };
  const bool opened = ReadBack::WithDataBase(path, false, fatal, use);
  // A channel whose pass delivered nothing gets an empty list, since the map creates the missing
  // entry. Moving hands the ownership to the dump, whose destructor releases the values.
  for (size_t n = 0; n < dump.channels.size(); ++n) dump.channels[n].values = std::move(passes[static_cast<int>(n)]);
  for (TPValue* value : passes[ReadBack::kAllChannels]) TPValue::Release(value);
  // A file that opens is not enough: the read must also be complete and undamaged, and the pass
  // over all channels must have ended with result 0.
  dump.ok = opened && back.Complete() && !back.Damaged() && back.all.result == 0;
}

// Writes the payload in the form its type needs: floats and doubles as bits, integers in decimal,
// a block as its list of samples. A value of type None, like any type not listed, has the payload
// null.
std::string PayloadJson(const TPValue& value) {
  switch (value.type) {
    case TPValueType::Bool:
      return value.GetBool() ? "true" : "false";
    case TPValueType::Int64:
      return std::to_string(value.GetInt64());
    case TPValueType::Float:
      return Bits32(value.GetFloat());
    case TPValueType::Double:
      return Bits64(value.GetDouble());
    case TPValueType::BlockTime: {
      std::string samples;
      // The cursor is passed to each call in turn, so the samples are asked for in ascending order
      // with the same one.
      Client::SPBlockReadCursor cursor;
      for (uint32_t n = 0; n < value.GetBlockSampleCount(); ++n) {
        TPValue* sample = value.GetBlockSample(n, &cursor);
        if (sample == nullptr) continue;
        // Each sample becomes [time, bits, state]. The comma depends on the text so far and not on
        // n, so a skipped sample leaves no gap in the list.
        samples += std::string(samples.empty() ? "" : ",") + "[" + std::to_string(sample->timeNs) + "," +
                   Bits32(sample->GetFloat()) + "," + std::to_string(sample->state) + "]";
        TPValue::Release(sample);
      }
      return "{\"samples\":[" + samples + "]}";
    }
    default:
      return "null";
  }
}

// The database in the reference's input layout.
std::string DataBaseJson(const SPDataBaseDump& dump) {
  // Builds the JSON by hand, channels in the order of the dump. Strings go through JsonText and
  // numbers through `num`, while value payloads keep their exact bits through PayloadJson.
  std::string out = "{\"start\":" + std::to_string(dump.first) + ",\"end\":" + std::to_string(dump.last) +
                    ",\"channels\":[";
  char number[64];
  const auto num = [&](double x) {
    // Seventeen significant digits bring a double back unchanged. Negative zero is written out as
    // -0.0, because %.17g would give -0, which a JSON reader may take for the integer 0 and so
    // lose the sign; channel 3 has such a minimum.
    std::snprintf(number, sizeof number, x == 0 && std::signbit(x) ? "-0.0" : "%.17g", x);
    return std::string(number);
  };
  for (size_t c = 0; c < dump.channels.size(); ++c) {
    const SPChannelDump& channel = dump.channels[c];
    const SPConfigDump& k = channel.config;
    // A tolerance of exactly -1.0 goes out as null and any other as a number, so of the fixture's
    // channels only channel 2 sends one, 2.5.
    out += std::string(c ? "," : "") + "{\"id\":" + std::to_string(channel.id) + ",\"type\":" +
           std::to_string(k.type) + ",\"name\":" + JsonText(k.name) + ",\"unit\":" + JsonText(k.unit) +
           ",\"description\":" + JsonText(k.description) + ",\"format\":" + JsonText(k.format) +
           ",\"minimum\":" + num(k.minimum) + ",\"maximum\":" + num(k.maximum) + ",\"tolerance\":" +
           (k.tolerance == -1.0 ? std::string("null") : num(k.tolerance)) + ",\"values\":[";
    for (size_t v = 0; v < channel.values.size(); ++v) {
      const TPValue& value = *channel.values[v];
      out += std::string(v ? "," : "") + "{\"time\":" + std::to_string(value.timeNs) +
             ",\"type\":" + std::to_string(static_cast<int>(value.type)) +
             ",\"kind\":" + std::to_string(static_cast<int>(value.kind)) + ",\"state\":" + std::to_string(value.state) +
             ",\"payload\":" + PayloadJson(value) + "}";
    }
    out += "]}";
  }
  return out + "]}";
}

// ---------------------------------------------------------------- comparisons

bool Finite(const Value& number) { return number.kind == Value::Kind::Number; }

// Reads the bit pattern stored beside a number under the same key: "start" looks up "start_bits".
// Comparing these avoids any rounding from decimal text.
uint64_t BitsOf(const Value& item, const std::string& key) { return item[key + "_bits"].UInt(); }

// A float's bits, any NaN as one (NaN payloads are not carried).
uint64_t FloatBits(uint64_t bits) {
  // 0x7FC01234 and every other NaN become 0x7FC00000. All other patterns pass unchanged, so 0.0
  // and -0.0 still count as different.
  const float x = std::bit_cast<float>(static_cast<uint32_t>(bits));
  return std::isnan(x) ? 0x7FC00000u : bits;
}

// Returns a pointer into `channels`, which must outlive its use, or null when no channel has the
// ID.
const Value* ChannelById(const Value& channels, int64_t id) {
  for (const Value& channel : channels.items) {
    if (channel["id"].Int() == id) return &channel;
  }
  return nullptr;
}

// A legacy file as dwk_format.py check prints it against the reference's prediction; channels by ID.
void ExpectLegacyFile(const Value& got, const Value& want) {
  // A failed ASSERT leaves only this function, and the calling test goes on. A code other than 0
  // means the check did not accept the file, so there is nothing to compare.
  ASSERT_EQ(got["code"].Int(), 0) << got["reason"].text;
  EXPECT_EQ(got["comment"].text, want["comment"].text);
  for (const char* key : {"start", "end"}) {
    EXPECT_EQ(BitsOf(got["header"], key), BitsOf(want["header"], key)) << key;
  }
  // Equal counts, together with finding every predicted channel below, also rule out extra
  // channels.
  ASSERT_EQ(got["channels"].items.size(), want["channels"].items.size());
  for (const Value& w : want["channels"].items) {
    SCOPED_TRACE("legacy channel " + w["id"].text);
    const Value* g = ChannelById(got["channels"], w["id"].Int());
    ASSERT_NE(g, nullptr);
    for (const char* key : {"name", "unit", "comment"}) EXPECT_EQ((*g)[key].text, w[key].text) << key;
    EXPECT_EQ((*g)["digits"].Int(), w["digits"].Int());
    for (const char* key : {"scale_min", "scale_max", "tol_min", "tol_max"}) {
      // Folding NaNs on both sides lets a limit that is NaN match whatever payload it carries.
      EXPECT_EQ(FloatBits(BitsOf(*g, key)), FloatBits(BitsOf(w, key))) << key;
    }
    const auto& gv = (*g)["values"].items;
    const auto& wv = w["values"].items;
    // Must stop here on a mismatch, because the loop indexes both lists by the same n.
    ASSERT_EQ(gv.size(), wv.size());
    for (size_t n = 0; n < wv.size(); ++n) {
      SCOPED_TRACE("value " + std::to_string(n) + " at " + wv[n]["time"].text);
      // Times must agree to the last bit; there is no tolerance for rounding in the date
      // arithmetic.
      EXPECT_EQ(BitsOf(gv[n], "time"), BitsOf(wv[n], "time"));
      EXPECT_EQ(FloatBits(BitsOf(gv[n], "value")), FloatBits(BitsOf(wv[n], "value")));
      EXPECT_EQ(gv[n]["state"].Int(), wv[n]["state"].Int());
    }
  }
}

// The reference writes non-finite numbers as text. "inf" and "-inf" are recognised, and any other
// non-number becomes NaN.
double NumberOf(const Value& number) {
  if (Finite(number)) return number.number;
  if (number.text == "inf") return INFINITY;
  if (number.text == "-inf") return -INFINITY;
  return NAN;
}

// A database read back against the reference's prediction; channels by ID.
void ExpectDataBase(const SPDataBaseDump& got, const Value& want) {
  ASSERT_TRUE(got.ok) << "the database reads back";
  ASSERT_TRUE(want["error"].IsNull()) << want["error"].text;
  ASSERT_EQ(got.channels.size(), want["channels"].items.size());
  for (const Value& w : want["channels"].items) {
    SCOPED_TRACE("database channel " + w["id"].text);
    const SPChannelDump* g = nullptr;
    // The loop keeps the last channel with the ID, and g stays null if none has it.
    for (const SPChannelDump& channel : got.channels) g = channel.id == w["id"].Int() ? &channel : g;
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->configured);
    const SPConfigDump& k = g->config;
    EXPECT_EQ(k.name, w["name"].text);
    EXPECT_EQ(k.unit, w["unit"].text);
    EXPECT_EQ(k.description, w["description"].text);
    EXPECT_EQ(k.format, w["format"].text);
    EXPECT_EQ(k.type, w["type"].Int());
    EXPECT_EQ(k.channelType, w["channel_type"].Int());
    EXPECT_EQ(k.hardwareType, w["hardware_type"].Int());
    EXPECT_EQ(k.moduleNumber, w["module_number"].Int());
    EXPECT_EQ(k.channelNumber, w["channel_number"].Int());
    EXPECT_EQ(k.tolerance, w["tolerance"].number);
    for (const auto& [key, have] : {std::pair{"minimum", k.minimum}, std::pair{"maximum", k.maximum}}) {
      const double expected = NumberOf(w[key]);
      // NaN never equals itself, so two NaNs need a test of their own. The comparison is by value,
      // so -0.0 passes for 0.0 here, unlike in the legacy comparison.
      EXPECT_TRUE(have == expected || (std::isnan(have) && std::isnan(expected))) << key << " " << have;
    }
    const auto& wv = w["values"].items;
    ASSERT_EQ(g->values.size(), wv.size());
    for (size_t n = 0; n < wv.size(); ++n) {
      SCOPED_TRACE("value " + std::to_string(n) + " at " + wv[n]["time"].text);
      const TPValue& value = *g->values[n];
      EXPECT_FALSE(wv[n].Has("uncertain")) << "the fixture holds no time the conversion may place either way";
      EXPECT_EQ(value.timeNs, wv[n]["time"].Int());
      EXPECT_EQ(static_cast<int>(value.type), wv[n]["type"].Int());
      EXPECT_EQ(static_cast<int>(value.kind), wv[n]["kind"].Int());
      EXPECT_EQ(value.state, wv[n]["state"].UInt());
      // The payload is read as a float and compared bit for bit. NaNs are not folded here, so even
      // their payload has to match the prediction.
      EXPECT_EQ(std::bit_cast<uint32_t>(value.GetFloat()), wv[n]["payload_bits"].UInt());
    }
  }
}

// ---------------------------------------------------------------- the fixture database


// A block-time value of 100 samples 400 us apart (several fall on one millisecond).
TPValue* Block(int64_t channel, const TPUTCTime& time, uint64_t state, int32_t base) {
  // The raw samples rise by 3 from base - 150 to base + 147, so base 40 gives -110 to 187. The
  // sample distance below is 400,000 ns shifted left by 16 bits, which spreads the 100 samples
  // over 39.6 ms.
  std::vector<int32_t> raw(100);
  for (size_t n = 0; n < raw.size(); ++n) raw[n] = base + static_cast<int32_t>(n) * 3 - 150;
  return TPValue::NewBlockTime(channel, time, state,
                               new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, 100, int64_t{400'000} << 16, 0.5f,
                                                            0.25f, raw.data()));
}

// The fixture's times: slots 10 minutes apart from 2023-10-28 23:40 UTC, plus milliseconds.
TPUTCTime At(int slot, int ms = 0) {
  // Slot 2 is 00:00 UTC, slot 8 is 01:00 and slot 14 is 02:00. In Berlin, slots 2 to 7 and slots 8
  // to 13 therefore both read 02:00 to 02:50, first in summer time and then in winter time.
  return TPUTCTime::FromParts(2023, 10, 28, 23, 40, 0, 0, 0, 0, true)
      .PlusNs(slot * 10 * kMinuteNs + ms * int64_t{1'000'000});
}

// The slot of the float channel's repaired infinity: 3.4028235e38 with the Infinite state.
constexpr int kRepairedInfinity = 14;

// Writes the database: every carried type, the mapped states, the autumn hour of Europe/Berlin
// (2023-10-29 00:00-02:00 UTC reads 02:00-03:00 local twice), texts beyond Windows-1252.
void WriteFixture(const std::string& path) {
  const auto at = [](int slot, int ms = 0) { return At(slot, ms); };
  // The plans press on the limits of the legacy form: ranges of 1e39 and 1e300 where its scales
  // are compared as 32-bit floats, a description of 300 characters, and a channel ID that needs
  // more than 32 bits.
  const LegacyTest::SPChannelPlan plans[] = {
      {1, 1, "bool", "", "", "%.0f", 0.0, 1.0, -1.0},
      {2, 2, "int64 \xe2\x82\xac", "", "", "%g", -1e39, 1e39, 2.5},
      {3, 3, "float \xc2\xb5V", "\xc2\xb5V", "\xce\xa9 and \xf0\x9d\x84\x9e", "%.3f", -0.0, 10.0, -1.0},
      {4, 4, "double \xce\xa9", "", std::string(300, 'd'), "%.12f", -1e300, 1e300, -1.0},
      {5, 11, "none", "", "", "%.2f", 0.0, 0.0, -1.0},
      {0x0000123400000006, 12, "block \xc2\xb5", "m/s\xc2\xb2", "samples", "%.4f", -100.0, 100.0, -1.0},
  };
  const TPValueKind s = TPValueKind::Sample;
  using S = TPValueState;
  // Grouped by channel, with times ascending in each. The round-trip test holds the number of
  // values per channel (5, 4, 17, 11, 3, 3), so a value added here needs its count changed there.
  // 2^40 + 1 is chosen from beyond a float's 24 bits of precision.
  const std::vector<TPValue*> values = {
      TPValue::NewBool(1, at(0), kScalar, s, true),
      TPValue::NewBool(1, at(1), kScalar | S::Offline, s, false),
      TPValue::NewBool(1, at(2), kScalar | S::Invalid, s, true),
      TPValue::NewBool(1, at(8), kScalar, s, false),
      TPValue::NewBool(1, at(14), kScalar | S::Wirebreak, s, true),
      TPValue::NewInt64(2, at(0), kScalar, s, (int64_t{1} << 40) + 1),
      TPValue::NewInt64(2, at(3), kScalar, s, -5),
      TPValue::NewInt64(2, at(9), kScalar, s, INT64_MAX),
      TPValue::NewInt64(2, at(12), kScalar | S::Overrange, s, 0),
      TPValue::NewFloat(3, at(0), kScalar, s, 1.25f),
      TPValue::NewFloat(3, at(1), kScalar, s, std::bit_cast<float>(0x7FC01234u)),
      TPValue::NewFloat(3, at(2), kScalar, s, INFINITY),
      TPValue::NewFloat(3, at(3), kScalar, s, -INFINITY),
      TPValue::NewFloat(3, at(4), kScalar, s, -0.0f),
      TPValue::NewFloat(3, at(5), kScalar | S::NaN, s, 0.0f),
      TPValue::NewFloat(3, at(6), kScalar | S::Infinite, s, -1.0f),
      TPValue::NewFloat(3, at(7), kScalar | S::Invalid, s, 4.0f),
      TPValue::NewFloat(3, at(8), kScalar | S::InvalidUnusable, s, 5.0f),
      TPValue::NewFloat(3, at(9), kScalar | S::Overrange, s, 6.0f),
      TPValue::NewFloat(3, at(10), kScalar | S::Underrange, s, 7.0f),
      TPValue::NewFloat(3, at(11), kScalar | S::Wirebreak, s, 8.0f),
      TPValue::NewFloat(3, at(12), kScalar | S::Offline | S::Overrange | S::Wirebreak | S::Invalid, s, 9.0f),
      TPValue::NewFloat(3, at(13), kScalar | S::Offline, s, FLT_MAX),
      TPValue::NewFloat(3, at(13, 7), kScalar | S::NaN, s, std::nanf("")),
      TPValue::NewFloat(3, at(kRepairedInfinity), kScalar | S::Infinite, s, FLT_MAX),
      TPValue::NewFloat(3, at(15), kScalar, s, 2.5f),
      TPValue::NewDouble(4, at(0), kScalar, s, 1e300),
      TPValue::NewDouble(4, at(1), kScalar, s, -1e300),
      TPValue::NewDouble(4, at(2), kScalar, s, std::nan("")),
      TPValue::NewDouble(4, at(3), kScalar, s, INFINITY),
      TPValue::NewDouble(4, at(4), kScalar, s, -INFINITY),
      TPValue::NewDouble(4, at(5), kScalar, s, -0.0),
      TPValue::NewDouble(4, at(6), kScalar, s, 0.1),
      TPValue::NewDouble(4, at(7), kScalar | S::NaN, s, 3.0),
      TPValue::NewDouble(4, at(8), kScalar | S::Infinite, s, -3.0),
      TPValue::NewDouble(4, at(9), kScalar | S::InvalidUnusable | S::Underrange, s, 1e-300),
      TPValue::NewDouble(4, at(10), kScalar | S::Infinite, s, -1.797e308),
      TPValue::NewNone(5, at(0), kScalar, s),
      TPValue::NewNone(5, at(4), kScalar | S::Offline | S::Wirebreak, s),
      TPValue::NewNone(5, at(11), kScalar | S::Invalid, s),
      Block(plans[5].id, at(1), kScalar, 0),
      Block(plans[5].id, at(7, 5), kScalar | S::Offline, 40),
      Block(plans[5].id, at(10, 1), kScalar, 80),
  };
  // The range opened runs from one second before slot 0 to slot 16 and so covers every value, the
  // last one being at slot 15.
  TPHdsDestination destination;
  TPImportDataBase* db = destination.Open(path, at(0).PlusNs(-kNsPerSecond), at(16), 5);
  ASSERT_NE(db, nullptr);
  for (const LegacyTest::SPChannelPlan& plan : plans) {
    // The configurations are dated one second before the first value, so each channel is
    // configured by the time its values begin.
    LegacyTest::AddPlannedChannel(*db, plan, at(0).PlusNs(-kNsPerSecond));
  }
  for (TPValue* value : values) ASSERT_TRUE(db->AddValue(value));
  ASSERT_TRUE(destination.Close());
}

// Supplies what both round trips share: the registered messages, a temporary directory for all
// files, and helpers that run the program and the reference scripts.
class DwkProgramRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBDataBaseStartup();
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    QuietMode = true;
  }
  // QuietMode is a global, so it is reset here to keep later tests in the same process from
  // running quietly.
  void TearDown() override { QuietMode = false; }

  // A headless run of the program in its own home under `zone`; false (the log shown) unless it exits 0.
  bool RunProgram(const std::string& zone, const std::vector<std::string>& args) {
    std::vector<std::string> command = {MORVANE_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    // The counter gives every run a home of its own, so nothing one run leaves there can affect
    // the next.
    const MemExportProgram::SPRun run = MemExportProgram::RunInHome(dir_.Path("home-" + std::to_string(runs_++)),
                                                                    command, {"TZ=" + zone});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    return run.exitCode == 0;
  }

  static Value Oracle(const std::string& script, const std::vector<std::string>& args) {
    const TestSupport::OracleResult result = TestSupport::RunOracle(script, args);
    // A failing script is recorded with its output, but the test goes on with whatever parses. A
    // function that returns a value cannot use ASSERT.
    EXPECT_EQ(result.exitCode, 0) << script << ": " << result.output;
    return MiniJson::Parse(result.output);
  }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // script or the program opens it. Binary mode keeps the bytes as given.
  static void Save(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  TestSupport::ScopedRecordingLog log_;
  TestSupport::TempDir dir_;
  int runs_ = 0;
};

TEST_F(DwkProgramRoundTrip, DataBaseToLegacyAndBackAsTheReferencePredicts) {
  const std::string x = dir_.Path("x.hds");
  WriteFixture(x);
  // The ASSERTs inside WriteFixture end only that function, so the test has to ask whether one of
  // them failed.
  ASSERT_FALSE(HasFatalFailure());
  SPDataBaseDump source;
  DumpDataBase(x, source);
  ASSERT_TRUE(source.ok);
  ASSERT_EQ(source.channels.size(), 6u);
  // The fixture as stored: every value written and each channel's closing value; every mapped state.
  const std::map<int64_t, size_t> counts = {{1, 5}, {2, 4}, {3, 17}, {4, 11}, {5, 3}, {0x0000123400000006, 3}};
  uint64_t states = 0;
  for (const SPChannelDump& channel : source.channels) {
    ASSERT_TRUE(channel.configured) << channel.id;
    EXPECT_EQ(channel.values.size(), counts.at(channel.id) + 1) << channel.id;
    for (const TPValue* value : channel.values) states |= value->state;
  }
  using S = TPValueState;
  // Guards the fixture itself: if a later change dropped one of these states, its conversion would
  // go untested without any failure elsewhere.
  for (const uint64_t bit : {S::Invalid, S::InvalidUnusable, S::Infinite, S::NaN, S::Offline, S::Wirebreak,
                             S::Overrange, S::Underrange}) {
    EXPECT_NE(states & bit, 0u) << std::hex << bit;
  }
  const std::string input = dir_.Path("x.json");
  // One input serves both zones; only the --tz argument tells the reference which local time to
  // predict.
  Save(input, DataBaseJson(source));
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    const std::string tag = zone[0] == 'U' ? "utc" : "berlin";
    const std::string y = dir_.Path("y-" + tag + ".dwk");
    const std::string z = dir_.Path("z-" + tag + ".hds");
    // Both directions run under the same zone, since local times written in one zone would be read
    // as different instants in another.
    ASSERT_TRUE(RunProgram(zone, {x, "-e", y}));
    ASSERT_TRUE(RunProgram(zone, {y, "-o", "-d", z}));
    const Value predicted = Oracle("legacy_map.py", {"round", input, "--tz", zone});
    const Value legacy = Oracle("dwk_format.py", {"check", y});
    ExpectLegacyFile(legacy, predicted["dwk"]);
    // Only a usable float goes as a NaN or an infinity: the fixture's are those of channel 3.
    for (const Value& channel : legacy["channels"].items) {
      for (const Value& value : channel["values"].items) {
        const float number = std::bit_cast<float>(static_cast<uint32_t>(BitsOf(value, "value")));
        EXPECT_TRUE(std::isfinite(number) || (channel["id"].Int() == 3 && (value["state"].Int() & 1) != 0))
            << channel["id"].Int() << " at " << value["time"].text;
      }
    }
    SPDataBaseDump back;
    DumpDataBase(z, back);
    ExpectDataBase(back, predicted["hds"]);
    const TPValue* repaired = nullptr;
    for (const SPChannelDump& channel : back.channels) {
      for (const TPValue* value : channel.values) {
        // The value is found by its exact time. Slot 14 is 02:00 UTC, just after the repeated
        // hour, so its local reading occurs only once in either zone.
        if (channel.id == 3 && value->timeNs == At(kRepairedInfinity).count) repaired = value;
      }
    }
    ASSERT_NE(repaired, nullptr);
    EXPECT_EQ(repaired->GetFloat(), FLT_MAX) << "the repaired infinity comes back";
    // Masking the three bits and comparing with Invalid alone also demands that Infinite and NaN
    // are clear: the original Infinite state does not come back, only the number and its being
    // invalid.
    EXPECT_EQ(repaired->state & (S::Invalid | S::Infinite | S::NaN), S::Invalid) << "as an invalid value";
  }
}

// Legacy files of the reference's making: key 0, digits 12, state 0x06, NaN, infinity; in
// Europe/Berlin readings going back across the autumn hour; the file's last value at .500 and at
// .003 s. Each value comes back once, with the closing value each channel gains in the database.
TEST_F(DwkProgramRoundTrip, LegacyToDataBaseAndBackAsTheReferencePredicts) {
  const double day = 45228.0;  // 2023-10-29, local
  // Times are days with the time of day as a fraction, so 06:00 would be 45228.25.
  const auto local = [&](double hours, double seconds = 0) { return day + hours / 24 + seconds / 86400; };
  // The value is passed as text so that a row can hold a quoted "nan" as well as a number. The
  // time is printed with 17 digits and reads back as the same double.
  const auto row = [](double time, const std::string& value, int state) {
    char text[96];
    std::snprintf(text, sizeof text, "[%.17g,%s,%d]", time, value.c_str(), state);
    return std::string(text);
  };
  const auto at = [](int hour, int minute) { return hour + minute / 60.0; };
  // Berlin: 01:50, 02:10, 02:30, 02:50 summer time, then 02:10 and 02:30 winter time, 03:10.
  const std::vector<double> berlin = {at(1, 50), at(2, 10), at(2, 30), at(2, 50), at(2, 10), at(2, 30), at(3, 10)};
  // UTC has no repeated hour, so its seven readings only rise.
  const std::vector<double> utc = {at(1, 50), at(2, 10), at(2, 30), at(2, 50), at(3, 10), at(3, 30), at(3, 50)};
  struct Row {
    const char* zone;
    double lastSecond;  // of the file's last value, after 04:00
  };
  for (const Row& r : {Row{"UTC", 0.5}, Row{"UTC", 0.003}, Row{"Europe/Berlin", 0.5}, Row{"Europe/Berlin", 0.003}}) {
    // The last second is part of the tag, so the four rows write to separate files.
    const std::string tag = std::string(r.zone[0] == 'U' ? "utc-" : "berlin-") + std::to_string(r.lastSecond);
    SCOPED_TRACE(tag);
    const std::vector<double>& hours = r.zone[0] == 'U' ? utc : berlin;
    std::string zero;
    for (size_t n = 0; n < hours.size(); ++n) {
      // The values run 0.5, 1.5, nan, 3.5 and so on; the one at index 3 carries state 0x06 and the
      // others 0x01.
      zero += row(local(hours[n]), n == 2 ? "\"nan\"" : std::to_string(n) + ".5", n == 3 ? 0x06 : 0x01) + ",";
    }
    zero += row(local(4, r.lastSecond), "-0.0", 0x09);
    const std::string five = row(local(1), "1e30", 0x01) + "," + row(local(2, 1), "\"inf\"", 0x01) + "," +
                             row(local(3.9), "3.25", 0x01);
    const std::string source = dir_.Path(tag + ".json");
    // std::to_string keeps six decimals, so the end goes out as 45228.166667, about 0.029 s after
    // 04:00. The last value thus lies behind the header's end when it is at .500 s and before it
    // when at .003 s.
    Save(source, "{\"comment\":\"reference\",\"start\":" + std::to_string(local(0.5)) +
                     ",\"end\":" + std::to_string(local(4)) +
                     ",\"channels\":[{\"id\":0,\"name\":\"zero \\u00b5\",\"unit\":\"\\u0080\",\"comment\":\"k0\","
                     "\"scale_min\":-1,\"scale_max\":1,\"tol_min\":0.5,\"tol_max\":0.5,\"digits\":12,\"values\":[" +
                     zero + "]},{\"id\":5,\"name\":\"five\",\"unit\":\"V\",\"comment\":\"\",\"scale_min\":0,"
                     "\"scale_max\":10,\"digits\":3,\"values\":[" + five + "]}]}");
    const std::string w = dir_.Path(tag + ".dwk");
    ASSERT_EQ(TestSupport::RunOracle("dwk_format.py", {"write", source, w}).exitCode, 0);
    // The written file is checked before the program sees it. The check's output then becomes the
    // input of the prediction, which so starts from what the file holds and not from the JSON it
    // was made of.
    const TestSupport::OracleResult checked = TestSupport::RunOracle("dwk_format.py", {"check", w});
    ASSERT_EQ(MiniJson::Parse(checked.output)["code"].Int(), 0);
    const std::string layout = dir_.Path(tag + "-check.json");
    Save(layout, checked.output);
    const std::string z = dir_.Path(tag + ".hds");
    const std::string back = dir_.Path(tag + "-back.dwk");
    ASSERT_TRUE(RunProgram(r.zone, {w, "-o", "-d", z}));
    ASSERT_TRUE(RunProgram(r.zone, {z, "-e", back}));
    const Value predicted = Oracle("legacy_map.py", {"legacy-round", layout, "--tz", r.zone});
    SPDataBaseDump stored;
    DumpDataBase(z, stored);
    ExpectDataBase(stored, predicted["hds"]);
    const Value legacy = Oracle("dwk_format.py", {"check", back});
    ExpectLegacyFile(legacy, predicted["dwk"]);
    // Key 0 is looked up as 1023 after the round trip. Its seven rows and the last value make 8,
    // or 9 with the closing one; channel 5 has 3 and then 4.
    for (const auto& [key, count] : {std::pair{1023, hours.size() + 1}, std::pair{5, size_t{3}}}) {
      const Value* channel = ChannelById(legacy["channels"], key);
      ASSERT_NE(channel, nullptr) << key;
      EXPECT_EQ((*channel)["values"].items.size(), count + 1) << key << ": every value and the closing one";
    }
    // The value without its valid bit (state 0x06) is stored as Invalid 0x1000 and written back
    // without it again: invalid data never turns valid on a round trip.
    size_t invalidKept = 0;
    // The lookup cannot give null here, as the loop above has already asserted channel 1023.
    for (const Value& value : (*ChannelById(legacy["channels"], 1023))["values"].items) {
      invalidKept += value["state"].Int() == 0x06;
    }
    // Exactly one: none would mean the state was lost, and more would mean it had spread to
    // another value, such as the closing one.
    EXPECT_EQ(invalidKept, 1u);
  }
}

}  // namespace
}  // namespace Morvane
