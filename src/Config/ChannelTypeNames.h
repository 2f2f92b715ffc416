#pragma once
// The channel-type names: a channel's major and minor type code name a row
// "CHANNELTYP<major>.<minor>" of the message catalogue with an English, a
// German and a French text. The table is built once and registered at
// start-up; lookups go through the catalogue (its own shared lock), so any
// thread may ask.
#include <cstdint>
#include <string>
#include <vector>

namespace Client {

inline constexpr int kChannelTypeNameRows = 361;

// One row: the key and its texts in language order (English, German, French).
struct SPChannelTypeName {
  std::string key;
  std::string english;
  std::string german;
  std::string french;
};

// The 361 rows in table order, built on first use.
const std::vector<SPChannelTypeName>& ChannelTypeNames();

// Registers the table with the global message catalogue (3 texts per row).
void RegisterChannelTypeNames();

// The type text in `language` (1 English, 2 German, 3 French; any other value
// the current language); an empty text there gives the English one. A type
// the catalogue lacks gives the empty text, a key translated to itself "?".
std::string GetChannelTypeText(uint16_t major, uint16_t minor, int language);

}  // namespace Client
