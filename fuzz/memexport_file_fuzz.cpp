// Arbitrary bytes as a .memexport value file of a tree without status file or configurations,
// read into the fake database: the reading ends (true, or false at a corrupt record), every
// value it offered was taken or refused, and every whole record counts once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Common/Memory/TPStackMemCache.h"
#include "FuzzSupport.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "support/FakeImportDataBase.h"

namespace {

const std::string& ValueFile() {
  static const std::string path = [] {
    const std::string top = FuzzSupport::FuzzFolder() + "/morvane-memexport-" + std::to_string(getpid());
    std::filesystem::create_directories(top + "/mem/00000001");
    return top + "/mem/00000001/f__fromtime__2024-01-01T08_00_00.000+00_00__totime__2024-01-01T10_00_00.000+00_00.memexport";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool cached = (Common::EnableThreadMemCache(true), true);
  (void)cached;
  if (!FuzzSupport::WriteBytes(ValueFile(), data, size)) return 0;
  std::filesystem::resize_file(ValueFile(), size);
  Morvane::TPDeviceSource source;
  Morvane::TPMemExportReader reader(source);
  reader.pump = [] {};
  reader.fullWait = [] {};
  Morvane::FakeImportDataBase database;
  database.useWindow = true;
  database.windowFrom.FromString("2024-01-01T08:00:00Z");
  database.windowTo.FromString("2024-01-01T10:00:00Z");
  if (!reader.OpenMemExport(ValueFile())) FuzzSupport::Fail();
  reader.DecodeMemExport(database);
  reader.AddMemExportChannelConfigs(database, ValueFile(), database.windowFrom, "");
  reader.CloseMemExport();
  const Morvane::SPImportCounts& counts = reader.Counts();
  if (counts.offered != database.values.size() + static_cast<uint64_t>(database.refusedValues) ||
      counts.offered + counts.SkippedTotal() != counts.records || counts.records * 21 > size ||
      counts.refused != static_cast<uint64_t>(database.refusedValues) || !database.configs.empty()) {
    FuzzSupport::Fail();
  }
  return 0;
}
