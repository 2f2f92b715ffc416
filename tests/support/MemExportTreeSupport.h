#pragma once
// Memory-export trees for tests, fuzz targets and benchmarks: value files named by their span,
// scalar records, the device status file and channel-configuration versions.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/Time/UTCTime.h"
#include "support/DeviceRecordSupport.h"

namespace MemExportTest {

// Device seconds of 2024-01-01 00:00 UTC.
inline constexpr int32_t kJan2024 = 1'704'067'200;

// The time of an ISO 8601 text; invalid when it does not read.
inline TPUTCTime Iso(const std::string& text) {
  TPUTCTime time;
  time.FromString(text);
  return time;
}

// A value file name: the span's texts as the device writes them ("2024-01-01T08_00_00.000+00_00").
inline std::string SpanName(const std::string& from, const std::string& to, const std::string& prefix = "data") {
  return prefix + "__fromtime__" + from + "__totime__" + to + ".memexport";
}
// The time text of an hour and minute of 2024-01-01 UTC.
inline std::string At(int hour, int minute = 0) {
  char text[40];
  std::snprintf(text, sizeof text, "2024-01-01T%02d_%02d_00.000+00_00", hour, minute);
  return text;
}

// A double record (type 10) of `channel` at device seconds `seconds`, UTC.
inline std::string DoubleRecord(uint32_t channel, int32_t seconds, double value) {
  DeviceRecordTest::RecordHead head = DeviceRecordTest::Head(10);
  head.channel = channel;
  head.zone = 0;
  head.seconds = seconds;
  head.microseconds = 0;
  return DeviceRecordTest::Record(head, DeviceRecordTest::BigEndian(value));
}

// A record that reads but that the decoder gives no value for: type 248 with a body of `bodyBytes`.
inline std::string OpaqueRecord(uint32_t channel, size_t bodyBytes) {
  DeviceRecordTest::RecordHead head = DeviceRecordTest::Head(248);
  head.channel = channel;
  return DeviceRecordTest::Record(head, DeviceRecordTest::LengthPayload(std::string(bodyBytes, '\x5a')));
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The device status file: `hardwareAttributes` as written inside <Hardware ...>; empty:
// no Hardware element.
inline void WriteStatus(const std::string& top, const std::string& hardwareAttributes) {
  const std::string hardware = hardwareAttributes.empty() ? "" : "<Hardware " + hardwareAttributes + "/>";
  WriteBytes(top + "/MemExport_Res.GetStatus.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Status>" + hardware + "</Status>\n");
}

// One configuration version of a float channel in `folder`: its name is the channel number,
// `suffix` and ".xml"; `lastModified` empty: no attribute.
inline void WriteVersion(const std::string& folder, uint32_t channel, const std::string& suffix,
                         const std::string& lastModified, const std::string& name, bool templateMark = false) {
  char id[9];
  std::snprintf(id, sizeof id, "%08X", channel);
  std::string root = "<Config";
  if (!lastModified.empty()) root += " LastModified=\"" + lastModified + "\"";
  if (templateMark) root += " Template=\"true\"";
  root += "><Channel ID=\"" + std::string(id) +
          "\" Parent=\"00000000\"><Type><Variable/></Type><Name>" + name +
          "</Name><Unit>bar</Unit><Datatypes><Float/></Datatypes></Channel></Config>";
  WriteBytes(folder + "/" + id + suffix + ".xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root + "\n");
}

}  // namespace MemExportTest
