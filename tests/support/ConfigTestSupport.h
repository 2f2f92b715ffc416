/*
 * Turns channels and groups into maps of field name to text, so that a test can compare a model
 * object with what the Python generator printed for the same record. GenerateRecord runs the
 * generator and splits its output into record bytes and expected fields. Load puts such bytes into
 * a memory stream for a reader, and Content takes out what a writer left there. Both overloads of
 * Fields build the map from the object, using the small text helpers for times, doubles, id sets
 * and lists. The key names and value spellings have to agree with the generator's, because the
 * maps hold plain strings.
 */
#pragma once
// Helpers of the channel-model tests: records made by the Python generator,
// and the fields of channels and groups in the generator's "name=value" form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Config/TPChannel.h"
#include "Config/TPChannelGroup.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace ConfigTest {

using FieldMap = std::map<std::string, std::string>;

inline std::string Hex(const void* data, size_t size) { return TestSupport::HexOfBytes(data, size); }

inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }

// Spelling the bytes instead of a decimal number makes the comparison exact: 0.0 and -0.0 give
// different texts, and no digits are lost to rounding.
inline std::string DoubleHex(double value) { return Hex(&value, sizeof(value)); }

// Lays the time out as 16 bytes: the count in bytes 0 to 7, six single-byte fields in 8 to 13, and
// the fixed offset in 14 and 15. Each field is placed by hand, so the text doesn't depend on how
// the members or padding of TPUTCTime lie in memory. Every byte gets a value, so none is left
// undefined.
inline std::string TimeHex(const TPUTCTime& time) {
  uint8_t bytes[16];
  std::memcpy(bytes, &time.count, 8);
  bytes[8] = static_cast<uint8_t>(time.zone);
  bytes[9] = static_cast<uint8_t>(time.daylight);
  bytes[10] = time.reserved;
  bytes[11] = time.flags;
  bytes[12] = time.displayReserved;
  bytes[13] = time.displayMode;
  std::memcpy(bytes + 14, &time.fixedOffset, 2);
  return Hex(bytes, sizeof(bytes));
}

template <typename Ids>
std::string IdsText(const Ids& ids) {
  // Works on a sorted copy so that the container's iteration order can't affect the text: ids 3,
  // 1, 2 give "1,2,3". An empty set gives an empty text.
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const int64_t id : sorted) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// A missing list and an empty one both give "absent", so a comparison can't tell them apart. The
// texts "a" and "b" give "list:61,62"; hex keeps a comma inside a text from looking like a
// separator.
inline std::string ListText(const std::optional<Client::TPTextList>& list) {
  if (!list || list->empty()) return "absent";
  std::string text = "list:";
  for (size_t i = 0; i < list->size(); ++i) text += (i ? "," : "") + Hex((*list)[i]);
  return text;
}

// Unlike ListText, this keeps null and empty apart: a null set is "absent", a set without ids is
// "set:".
inline void AddRights(FieldMap& fields, const Client::TPRightsObject& object) {
  for (int i = 0; i < Client::TPRightsObject::RightsSetCount; ++i)
    fields["rights" + std::to_string(i)] = object.Rights[i] ? "set:" + IdsText(*object.Rights[i]) : "absent";
}

// Adding a field to the comparison needs an entry here and the same key from the generator; a key
// on one side only makes the maps unequal.
inline FieldMap Fields(const Client::TPChannel& c) {
  FieldMap f = {
      {"id", std::to_string(c.ID)},
      {"version", std::to_string(c.Version)},
      {"changetime", TimeHex(c.ChangeTime)},
      {"flags", std::to_string(c.Flags)},
      {"extra1", std::to_string(c.Extra1)},
      {"deviceid", std::to_string(c.DeviceId)},
      {"sourcekind", std::to_string(c.SourceKind)},
      {"hardwaretype", std::to_string(c.HardwareType)},
      {"typemajor", std::to_string(c.TypeMajor)},
      {"typeminor", std::to_string(c.TypeMinor)},
      {"valuetype", std::to_string(c.ValueType)},
      {"modulenumber", std::to_string(c.ModuleNumber)},
      {"channelnumber", std::to_string(c.ChannelNumber)},
      {"hardwareindex", std::to_string(c.HardwareIndex)},
      {"rangemin", DoubleHex(c.RangeMin)},
      {"rangemax", DoubleHex(c.RangeMax)},
      {"storetolerance", DoubleHex(c.StoreTolerance)},
      {"defaultvalue", DoubleHex(c.DefaultValue)},
      {"parentid", std::to_string(c.ParentId)},
      {"fixedparentid", std::to_string(c.FixedParentId)},
      {"extra2", std::to_string(c.Extra2)},
      {"sampleperiod", std::to_string(c.SamplePeriod)},
      {"linkedparents", IdsText(c.LinkedParents)},
      {"extralinks", IdsText(c.ExtraLinks)},
      {"typeparameters", Hex(c.TypeParameters.data(), c.TypeParameters.size())},
      {"name", Hex(c.Name)},
      {"unit", Hex(c.Unit)},
      {"location", Hex(c.Location)},
      {"description", Hex(c.Description)},
      {"valueformat", Hex(c.ValueFormat)},
      {"terminals", Hex(c.Terminals)},
      {"defaultvaluetext", Hex(c.DefaultValueText)},
      {"comments", ListText(c.Comments)},
      {"datatypenames", ListText(c.DataTypeNames)},
  };
  AddRights(f, c);
  return f;
}

// A group whose channel set and tolerance map the tests can see.
class TestGroup : public Client::TPChannelGroup {
 public:
  // The base constructor takes defaultFixed before preset, the reverse of the order here. Both
  // convert implicitly, so a swap would still compile.
  explicit TestGroup(int64_t id = 0, int8_t preset = 0, bool defaultFixed = false)
      : TPChannelGroup(id, defaultFixed, preset, 0, 0) {}
  using TPChannelGroup::operator=;

  const Client::TPChannelIDSet& Ids() const { return ChannelIDs; }
  // Null while the group has no map. The group keeps ownership, and SetTolerances invalidates an
  // earlier pointer.
  const Client::TPChannelToleranceMap* ToleranceMap() const { return Tolerances.get(); }
  void SetTolerances(const std::vector<std::pair<int64_t, double>>& entries) {
    // Replaces the whole map. Empty entries still leave a map present, which Fields shows as
    // "map:" and not as "absent".
    Tolerances = std::make_unique<Client::TPChannelToleranceMap>(entries.begin(), entries.end());
  }
};

inline std::string TriggerText(const Client::SPTrigger& t) {
  return std::to_string(t.Mode) + ";" + TimeHex(t.Time) + ";" + std::to_string(t.ChannelId);
}

// Takes a TestGroup because the channel set and the tolerance map are reached through its
// accessors.
inline FieldMap Fields(const TestGroup& g) {
  std::string tolerances = "absent";
  if (const auto* map = g.ToleranceMap()) {
    std::map<int64_t, double> sorted(map->begin(), map->end());
    tolerances = "map:";
    // "map:" has four characters, so the size test puts no comma before the first entry. Ids 2 and
    // 1 come out as "map:1:", its double in hex, then ",2:" and its double.
    for (const auto& [id, value] : sorted)
      tolerances += (tolerances.size() > 4 ? "," : "") + std::to_string(id) + ":" + DoubleHex(value);
  }
  // The request's fields go into the same flat map as the group's own, so their keys must not
  // collide with those.
  const Client::SPDataRequest& r = g.Request;
  FieldMap f = {
      {"id", std::to_string(g.ID)},
      {"version", std::to_string(g.Version)},
      {"changetime", TimeHex(g.ChangeTime)},
      {"flags", std::to_string(g.Flags)},
      {"statusflags", std::to_string(g.StatusFlags)},
      {"name", Hex(g.Name)},
      {"text1", Hex(g.Text1)},
      {"text2", Hex(g.Text2)},
      {"text3", Hex(g.Text3)},
      {"databasepath", Hex(g.DatabasePath)},
      {"param1", std::to_string(g.Param1)},
      {"param2", std::to_string(g.Param2)},
      {"param3", std::to_string(g.Param3)},
      {"param4", std::to_string(g.Param4)},
      {"param5", std::to_string(g.Param5)},
      {"param6", std::to_string(g.Param6)},
      {"param7", std::to_string(g.Param7)},
      {"databaseid", std::to_string(g.DatabaseId)},
      {"groupclass", std::to_string(g.GroupClass)},
      {"starttrigger", TriggerText(g.StartTrigger)},
      {"stoptrigger", TriggerText(g.StopTrigger)},
      {"storageoptions", std::to_string(g.StorageOptions)},
      {"tolerance", DoubleHex(g.Tolerance)},
      {"storageinterval", TimeHex(g.StorageInterval)},
      {"prestarttime", TimeHex(g.PreStartTime)},
      {"meanintervalcode", std::to_string(g.MeanIntervalCode)},
      {"sourceprecisioncode", std::to_string(g.SourcePrecisionCode)},
      {"limit1", std::to_string(g.Limit1)},
      {"limit2", std::to_string(g.Limit2)},
      {"limit3", std::to_string(g.Limit3)},
      {"databasestatus", std::to_string(g.DatabaseStatus)},
      {"databaseerror", std::to_string(g.DatabaseError)},
      {"firsttime", TimeHex(g.FirstTime)},
      {"lasttime", TimeHex(g.LastTime)},
      {"databasesize", std::to_string(g.DatabaseSize)},
      {"channelids", IdsText(g.Ids())},
      {"tolerances", tolerances},
      {"begintime", TimeHex(r.BeginTime)},
      {"endtime", TimeHex(r.EndTime)},
      {"typemask", std::to_string(r.TypeMask)},
      {"kindmask", std::to_string(r.KindMask)},
      {"option1", std::to_string(r.Option1)},
      {"option2", std::to_string(r.Option2)},
      {"option3", std::to_string(r.Option3)},
      {"intervalcode", std::to_string(r.IntervalCode)},
      {"active", std::to_string(r.Active)},
      {"finished", std::to_string(r.Finished)},
      {"flag1", std::to_string(r.Flag1)},
      {"flag2", std::to_string(r.Flag2)},
      {"flag3", std::to_string(r.Flag3)},
  };
  AddRights(f, g);
  return f;
}

// A record from the generator and the fields a reader must hold afterwards.
struct OracleRecord {
  std::string bytes;
  FieldMap fields;
};

inline FieldMap ParseFields(const std::vector<std::string>& lines, size_t first) {
  FieldMap fields;
  for (size_t i = first; i < lines.size(); ++i) {
    // Splits at the first equals sign, so a value may contain more of them: "id=5" gives key "id"
    // and value "5". Lines without one are skipped, "name=" stores an empty value, and a repeated
    // name keeps its last value.
    const size_t equals = lines[i].find('=');
    if (equals != std::string::npos) fields[lines[i].substr(0, equals)] = lines[i].substr(equals + 1);
  }
  return fields;
}

// kind: "channel" or "group".
inline OracleRecord GenerateRecord(const std::string& kind, int version, bool utf8) {
  std::vector<std::string> args = {kind, std::to_string(version)};
  if (utf8) args.push_back("utf8");
  const TestSupport::OracleResult result = TestSupport::RunOracle("config_record.py", args);
  // EXPECT is used because ASSERT can't return from a function with a result. The code therefore
  // runs on after a failure, and without output lines it returns an empty record.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::vector<std::string> lines = TestSupport::Lines(result.output);
  if (lines.empty()) return {};
  // The first line is the record in hex; the field lines start at index 1.
  return {TestSupport::BytesFromHex(lines[0]), ParseFields(lines, 1)};
}

inline void Load(Common::TPMemoryStream& stream, const std::string& bytes) {
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Without the rewind a reader would start behind the bytes just written. Nothing is cleared
  // beforehand, so pass a fresh stream.
  stream.Seek(0, Common::soBeginning);
}

// Copies the stream from its beginning for its full size, whatever the current position is.
inline std::string Content(const Common::TPMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

}  // namespace ConfigTest
