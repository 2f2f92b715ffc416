#pragma once
// TPChannel: the configuration of one measurement channel (ID, type, hardware
// address, value range, texts, parent links, comments, access rights), stored
// as a configuration record of version 13; records of versions 1 to 12 and of
// newer versions (as far as known) are read. A channel is filled by one
// thread before it is shared; afterwards only RefCount changes (atomically),
// and the last release deletes it. Texts are UTF-8 in memory; records carry
// them in Windows-1252 or UTF-8 as the record's encoding says.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Values/TPChannelConfig.h"
#include "Config/TPRWObject.h"

namespace Client {

using TPTextList = std::vector<std::string, Common::TPMemManagerAllocator<std::string>>;

class TPChannel : public TPRightsObject, public TPChannelConfig {
 public:
  static constexpr uint32_t CurrentVersion = 13;
  // Flag bits that are never stored.
  static constexpr uint64_t LocalFlags = 0x40000 | 0x100000;
  // Source kinds of user channels.
  static constexpr uint16_t UserSourceOfUserType = 0xFFFE;
  static constexpr uint16_t UserSource = 0xFFFF;
  static constexpr uint16_t UserTypeMajor = 0xFFFF;

  // Every field at its default, change time the zero duration, no rights, RefCount 1.
  TPChannel(int64_t channelId, int64_t groupId);
  // A copy of `source` (ID and change time included) for another group, RefCount 1.
  TPChannel(const TPChannel& source, int64_t groupId);

  // Copies every configured field; GroupId and RefCount stay.
  TPChannel& operator=(const TPChannel& other);
  // Equal in every configured field (not GroupId, not RefCount); texts exactly.
  bool operator==(const TPChannel& other) const;

  int32_t GetStreamSize(TPTextEncoding encoding) const override;
  bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const override;
  bool Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) override;
  // Texts are UTF-8 in memory and converted by Write and Read, so these
  // conversions change nothing.
  virtual void ConvertFromUtf8() {}
  virtual void ConvertToUtf8() {}

  std::string GetName() const override { return Name; }
  std::string GetUnit() const { return Unit; }
  std::string GetLocation() const { return Location; }
  void SetName(const std::string& text) { Name = text; }
  void SetUnit(const std::string& text) { Unit = text; }
  void SetLocation(const std::string& text) { Location = text; }
  // The translated channel-type text of TypeMajor.TypeMinor in the current language.
  std::string GetTypeText() const override;

  int64_t GetID() const override { return ID; }
  TPUTCTime GetChangeTime() const override { return ChangeTime; }
  bool IsEqualConfig(const TPChannelConfig& other) const override;

  int64_t GroupId;         // not stored, compared or assigned
  uint32_t Version = CurrentVersion;
  uint64_t Flags = 0;
  int64_t Extra1 = 0;
  int64_t DeviceId = 0;    // device ID in the upper 32 bits
  uint16_t SourceKind = 0;
  uint16_t HardwareType = 0;
  uint16_t TypeMajor = 0;
  uint16_t TypeMinor = 0;
  uint16_t ValueType = 0;  // a TPValueType code
  int32_t ModuleNumber = -1;
  int32_t ChannelNumber = -1;
  int32_t HardwareIndex = -1;
  double RangeMin = 0.0;
  double RangeMax = 1.0;
  double StoreTolerance = -1.0;  // -1: none
  double DefaultValue = 0.0;
  int64_t ParentId = 0;
  int64_t FixedParentId = 0;
  int64_t Extra2 = 0;
  int64_t SamplePeriod = 0;      // ns
  TPIDSet LinkedParents;
  TPIDSet ExtraLinks;
  std::array<uint8_t, 16> TypeParameters{};
  std::string Name = "Unknown";
  std::string Unit;
  std::string Location;
  std::string Description;
  std::string ValueFormat = "%f";
  std::string Terminals;
  std::string DefaultValueText;
  // Comment N is entry N - 1; absent when there are none. Stored as count 0
  // when absent or empty, read back as absent.
  std::optional<TPTextList> Comments;
  std::optional<TPTextList> DataTypeNames;

 private:
  void WriteFields(TPRecordWriter& writer) const;
  bool ReadFields(TPRecordReader& reader);
};

// A channel of the database's own making for values without a configuration:
// change time now, the given type codes, hardware type 0xFFFF, flags 0x210.
class TPUserChannel : public TPChannel {
 public:
  TPUserChannel(int64_t channelId, uint16_t typeMajor, uint16_t typeMinor);
};

// Whether two channels are equal in their stored 8-bit form: characters that
// Windows-1252 lacks are "?" there, so a channel read back from disk compares
// equal to the one that was written.
bool EqualOnDisk(const TPChannel& a, const TPChannel& b);

// Start-up of the channel model: registers the channel-type texts with the
// message catalogue and the channel maker of the value decoders.
void ChannelModelStartup();

}  // namespace Client
