// Arbitrary bytes as the XML files of a memory-export tree: the device status file, the
// "MemExportConfig.xml" of the storage groups and a channel's configuration version. Opening a
// value file gives a device id or fails; the groups read have 8-digit IDs and names; a version
// is chosen only when it loads with a valid LastModified, and each configuration the fake takes
// belongs to the channel read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Common/Memory/TPStackMemCache.h"
#include "Config/TPChannel.h"
#include "FuzzSupport.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "support/DeviceRecordSupport.h"
#include "support/FakeImportDataBase.h"

namespace {

constexpr uint32_t kChannel = 0x00000005;

struct SPTree {
  std::string top;
  std::string valueFile;
};

const SPTree& Tree() {
  static const SPTree tree = [] {
    SPTree made;
    made.top = FuzzSupport::FuzzFolder() + "/morvane-memexport-xml-" + std::to_string(getpid());
    std::filesystem::create_directories(made.top + "/mem/00000001");
    std::filesystem::create_directories(made.top + "/Config");
    made.valueFile = made.top + "/mem/00000001/f__fromtime__2024-01-01T08_00_00.000+00_00__totime__2024-01-01T10_00_00.000+00_00.memexport";
    DeviceRecordTest::RecordHead head = DeviceRecordTest::Head(10);
    head.channel = kChannel;
    head.seconds = 1'704'096'000;
    const std::string record = DeviceRecordTest::Record(head, DeviceRecordTest::BigEndian(1.5));
    FuzzSupport::WriteBytes(made.valueFile, reinterpret_cast<const uint8_t*>(record.data()), record.size());
    return made;
  }();
  return tree;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FuzzSupport::WriteBytes(path, data, size);
  std::filesystem::resize_file(path, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool cached = (Common::EnableThreadMemCache(true), true);
  (void)cached;
  const SPTree& tree = Tree();
  Write(tree.top + "/MemExport_Res.GetStatus.xml", data, size);
  Write(tree.top + "/MemExportConfig.xml", data, size);
  Write(tree.top + "/Config/00000005_v1.xml", data, size);

  for (const Morvane::SPStorageGroup& group : Morvane::ReadMemExportGroups(tree.top + "/MemExportConfig.xml")) {
    if (group.idText.size() != 8 || group.name.empty() || group.safeName.find('/') != std::string::npos) {
      FuzzSupport::Fail();
    }
    std::string folder;
    TPUTCTime from;
    TPUTCTime to;
    Morvane::GroupExportSpan(tree.top + "/MemExportConfig.xml", group, folder, from, to);
  }

  Morvane::TPDeviceSource source;
  Morvane::TPMemExportReader reader(source);
  reader.pump = [] {};
  if (!reader.OpenMemExport(tree.valueFile)) return 0;
  const uint32_t device = source.ConvertDeviceId;
  if (device == 0) FuzzSupport::Fail();
  Morvane::FakeImportDataBase database;
  TPUTCTime reference;
  reference.FromString("2024-01-01T08:00:00Z");
  const std::string chosen = reader.FindConfigFile(tree.top + "/Config/00000005*.xml", reference);
  if (reader.DecodeMemExport(database)) {
    reader.AddMemExportChannelConfigs(database, tree.valueFile, reference, "");
  }
  reader.CloseMemExport();
  if (!database.configs.empty() && chosen.empty()) FuzzSupport::Fail();
  for (const Morvane::FakeImportDataBase::SPConfig& config : database.configs) {
    if (config.channelId != (int64_t{device} << 32 | kChannel)) {
      FuzzSupport::Fail();
    }
  }
  return 0;
}
