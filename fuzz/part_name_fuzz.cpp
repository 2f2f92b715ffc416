// Arbitrary text as the time of a part file's name: a text the parser takes must name a time
// whose name is that text again; every time's name must parse back to the time cut to its
// second.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "HDB/Parts/THDBFileDirFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t time = 0;
  if (HDB::ParsePartTime(text, time) && HDB::FormatPartTime(time) != text) FuzzSupport::Fail();
  if (size >= sizeof(int64_t)) {
    int64_t begin = 0;
    std::memcpy(&begin, data, sizeof begin);
    const std::string name = HDB::FormatPartTime(begin);
    int64_t parsed = 0;
    // Names of years beyond four digits do not read back; within them the round trip holds.
    if (name.size() == 19 && (!HDB::ParsePartTime(name, parsed) || parsed != FloorToMultiple(begin, 1'000'000'000))) {
      FuzzSupport::Fail();
    }
  }
  return 0;
}
