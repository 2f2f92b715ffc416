#pragma once
// Databases for the text-export tests, written through the engine with the settings the
// converter opens databases with (mean precision code 5; with or without stored means), and
// the same series as JSON lines for the export oracle (layout: tests/generators/README.md).
// Seeded; the test program text_export_fixture writes them too.
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Client {
class TPValue;
}

namespace ExportFixture {

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

struct SPChannel {
  int64_t id;
  const char* name;
  uint16_t type;
  const char* format;
  const char* unit;
  const char* comment = "";
  double rangeMin = -100.0;
  double rangeMax = 100.0;
};

// The channels of every fixture, in writing order.
const std::vector<SPChannel>& Channels();

// The first value's time: 2024-03-31 00:30 UTC, half an hour before the summer time starts at
// +01:00 (so values carry daylight 0, then 60 minutes).
int64_t SeriesStart();

// A fixture: its values in writing order (each one reference, the caller's) for the seed.
std::vector<Client::TPValue*> Series(uint32_t seed);

// The channels of the TDM fixture "tdmtypes" (every type the TDM export takes, texts with XML
// specials and controls), in writing order.
const std::vector<SPChannel>& TdmChannels();

// The TDM fixture's values in writing order (each one reference, the caller's).
std::vector<Client::TPValue*> TdmSeries();

struct SPFixture {
  std::string name;   // "means", "nomeans", "tdmtypes"
  bool means = true;  // the database stores means, minima and maxima
  bool tdm = false;   // the TDM fixture's channels and series instead of the text exports'
};

// Writes `folder`/`name`.hds through the engine and `folder`/`name`.jsonl. False (with the
// reason in `error`) when the engine refused something.
bool WriteFixture(const std::string& folder, const SPFixture& fixture, uint32_t seed, std::string& error);

// The benchmark's database: `channels` float channels with `values` values each, one a second
// from the series start, written through the engine (no dump). False with `error`.
bool WriteBenchDataBase(const std::string& path, int channels, int64_t values, std::string& error);

// The benchmark's database without any channel configuration stored, as an import killed before
// its configurations reached the file leaves it. False with `error`.
bool WriteUnconfiguredDataBase(const std::string& path, int channels, int64_t values, std::string& error);

// A database of one text channel (ID kConfigValueChannel, "cfg") that holds one value of a
// channel configuration (type 8: channel kConfigValueCarried "pump", type 3.0) at the series
// start and a text a second later. False with `error`.
inline constexpr int64_t kConfigValueChannel = 0x4400000000000001;
inline constexpr int64_t kConfigValueCarried = 0x4400000000000002;
bool WriteConfigValueDataBase(const std::string& path, std::string& error);

// A multi-part database `path` (".hdd") of two float channels, one value a minute from the
// series start for `days` days: a day part a day. False with `error`.
bool WriteDayPartsDataBase(const std::string& path, int days, std::string& error);

// A database of float channels "ch1", "ch2", ...: channel n holds a value at each time of
// `times`[n] (ns; the numbers count the values in time order, modulo 100), configured from a
// minute before the first time. False with `error`.
bool WriteTimesDataBase(const std::string& path, const std::vector<std::vector<int64_t>>& times, std::string& error);

// The JSON line of one value as the dump has it.
std::string ValueJson(const Client::TPValue& value);

// A time as the oracle's time object.
std::string TimeJson(const TPUTCTime& time);

}  // namespace ExportFixture
