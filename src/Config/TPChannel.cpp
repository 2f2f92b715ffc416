/*
 * Holds a channel's configuration: copying, comparing, and storing it as a versioned binary
 * record. Write always produces the current layout through WriteFields, while Read accepts older
 * records through ReadFields and gives defaults to fields they don't contain. GetStreamSize
 * computes the same length separately as a check on the writer. A new stored field therefore has
 * to be added to assignment, comparison, size, writing and reading together, with the last two in
 * the same order. ChannelModelStartup connects the class to the type names and to the maker of
 * empty channels.
 */
#include "Config/TPChannel.h"

#include <cstring>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Text/FloatText.h"
#include "Common/Values/TPValue.h"
#include "Config/ChannelTypeNames.h"

namespace Client {

namespace {

// The record without texts, sets, lists and rights: head, numbers, the text
// lengths and the counts.
constexpr int32_t kFixedRecordSize = 228;
// One RangeMin and one RangeMax together; WriteFields writes the pair twice and ReadFields skips
// the second.
constexpr size_t kRangeCopySize = 16;  // the value range stored a second time
constexpr size_t kReservedSize = 8;    // zero bytes after ParentId
constexpr uint64_t kUserChannelFlags = 0x210;
constexpr uint16_t kUserHardwareType = 0xFFFF;
constexpr uint16_t kSpectrumTypeMajors[] = {25, 1037};

// Versions in which fields entered the record.
enum : uint32_t {
  // Later versions append their fields after those of earlier ones, so a stored version tells how
  // far the record goes. A version 8 record has FixedParentId but no Comments. A new field needs a
  // new number here and a place at the end of the record.
  kTerminalsVersion = 2,
  kLinkedParentsVersion = 3,
  kExtraLinksVersion = 4,
  kLocationVersion = 5,
  kSamplePeriodVersion = 6,
  kTypeParametersVersion = 7,
  kFixedParentVersion = 8,
  kCommentsVersion = 9,
  kDefaultTextVersion = 10,
  kRightsVersion = 11,
  kHardwareIndexVersion = 12,
  kDataTypeNamesVersion = 13,
};

// Measures the text as converted for the record, since the byte count may differ from that of the
// string in memory.
int32_t StoredLength(const std::string& text, TPTextEncoding encoding, TPTextForm form) {
  return static_cast<int32_t>(StoredText(text, encoding, form).size());
}

// Counts a 4-byte length plus the stored bytes for each text. Two texts stored in 3 and 0 bytes
// take 4 + 3 + 4 + 0 = 11. The list's own count field is already part of kFixedRecordSize.
int32_t ListSize(const std::optional<TPTextList>& list, TPTextEncoding encoding, TPTextForm form) {
  int32_t size = 0;
  if (list)
    for (const std::string& text : *list) size += static_cast<int32_t>(sizeof(uint32_t)) + StoredLength(text, encoding, form);
  return size;
}

// An absent list and a present but empty one both write count 0, so an empty list comes back
// absent.
void PutList(TPRecordWriter& writer, const std::optional<TPTextList>& list, TPTextForm form) {
  writer.Put(static_cast<uint32_t>(list ? list->size() : 0));
  if (!list) return;
  for (const std::string& text : *list) writer.PutText(text, form);
}

// A stored list; count 0 makes it absent.
bool GetList(TPRecordReader& reader, std::optional<TPTextList>& list, TPTextForm form) {
  uint32_t count = 0;
  // The 4 passed along is the size of a text's length field, the least an entry can occupy.
  if (!reader.GetCount(count, sizeof(uint32_t))) return false;
  if (count == 0) {
    list.reset();
    return true;
  }
  list.emplace();
  list->resize(count);
  for (std::string& text : *list)
    if (!reader.GetText(text, form)) return false;
  return true;
}

// A stored raw device block is converted when read: spectra for the spectrum
// channel types, block-time values for all others.
uint16_t ConvertedValueType(uint16_t valueType, uint16_t typeMajor) {
  // Other value types pass unchanged. A device block becomes a spectrum for major 25 or 1037 and
  // block-time values for, say, major 24.
  if (valueType != static_cast<uint16_t>(TPValueType::DeviceBlock)) return valueType;
  for (const uint16_t major : kSpectrumTypeMajors)
    if (typeMajor == major) return static_cast<uint16_t>(TPValueType::Spectrum);
  return static_cast<uint16_t>(TPValueType::BlockTime);
}

// Ids are 0 until the channel is filled. The caller owns the new object.
TPChannelConfig* NewEmptyChannel() { return new TPChannel(0, 0); }

}  // namespace

TPChannel::TPChannel(int64_t channelId, int64_t groupId) : TPRightsObject(channelId), GroupId(groupId) {}

// Assignment doesn't touch GroupId, so the copy keeps the group given here and not the source's.
TPChannel::TPChannel(const TPChannel& source, int64_t groupId) : TPRightsObject(source.ID), GroupId(groupId) {
  *this = source;
}

// Copies the settings but leaves GroupId alone: the target stays in its group.
TPChannel& TPChannel::operator=(const TPChannel& other) {
  if (this == &other) return *this;
  TPRightsObject::operator=(other);
  Version = other.Version;
  Flags = other.Flags;
  Extra1 = other.Extra1;
  DeviceId = other.DeviceId;
  SourceKind = other.SourceKind;
  HardwareType = other.HardwareType;
  TypeMajor = other.TypeMajor;
  TypeMinor = other.TypeMinor;
  ValueType = other.ValueType;
  ModuleNumber = other.ModuleNumber;
  ChannelNumber = other.ChannelNumber;
  HardwareIndex = other.HardwareIndex;
  RangeMin = other.RangeMin;
  RangeMax = other.RangeMax;
  StoreTolerance = other.StoreTolerance;
  DefaultValue = other.DefaultValue;
  ParentId = other.ParentId;
  FixedParentId = other.FixedParentId;
  Extra2 = other.Extra2;
  SamplePeriod = other.SamplePeriod;
  LinkedParents = other.LinkedParents;
  ExtraLinks = other.ExtraLinks;
  TypeParameters = other.TypeParameters;
  Name = other.Name;
  Unit = other.Unit;
  Location = other.Location;
  Description = other.Description;
  ValueFormat = other.ValueFormat;
  Terminals = other.Terminals;
  DefaultValueText = other.DefaultValueText;
  Comments = other.Comments;
  DataTypeNames = other.DataTypeNames;
  return *this;
}

// Compares the object in memory, including Version, all Flags and the difference between an absent
// and an empty list. EqualOnDisk is looser on these points. GroupId is not compared.
bool TPChannel::operator==(const TPChannel& other) const {
  if (this == &other) return true;
  return TPRightsObject::operator==(other) && Version == other.Version && Flags == other.Flags &&
         Extra1 == other.Extra1 && DeviceId == other.DeviceId && SourceKind == other.SourceKind &&
         HardwareType == other.HardwareType && TypeMajor == other.TypeMajor && TypeMinor == other.TypeMinor &&
         ValueType == other.ValueType && ModuleNumber == other.ModuleNumber &&
         ChannelNumber == other.ChannelNumber && HardwareIndex == other.HardwareIndex &&
         RangeMin == other.RangeMin && RangeMax == other.RangeMax && StoreTolerance == other.StoreTolerance &&
         DefaultValue == other.DefaultValue && ParentId == other.ParentId &&
         FixedParentId == other.FixedParentId && Extra2 == other.Extra2 && SamplePeriod == other.SamplePeriod &&
         LinkedParents == other.LinkedParents && ExtraLinks == other.ExtraLinks &&
         TypeParameters == other.TypeParameters && Name == other.Name && Unit == other.Unit &&
         Location == other.Location && Description == other.Description && ValueFormat == other.ValueFormat &&
         Terminals == other.Terminals && DefaultValueText == other.DefaultValueText &&
         Comments == other.Comments && DataTypeNames == other.DataTypeNames;
}

// A configuration of another class fails the cast and counts as different.
bool TPChannel::IsEqualConfig(const TPChannelConfig& other) const {
  const auto* channel = dynamic_cast<const TPChannel*>(&other);
  return channel && *this == *channel;
}

// Looked up on each call, so the text follows a change of the current language.
std::string TPChannel::GetTypeText() const { return GetChannelTypeText(TypeMajor, TypeMinor, LANGUAGE_CURRENT); }

// Adds the variable parts to the fixed size: rights, texts, ids at 8 bytes each, and the two
// lists. The text form used for each must match the one in WriteFields, or the sizes drift apart;
// ValueFormat and DataTypeNames use code page 1252 whatever the record's encoding.
int32_t TPChannel::GetStreamSize(TPTextEncoding encoding) const {
  constexpr TPTextForm converted = TPTextForm::RecordEncoding;
  constexpr TPTextForm cp1252 = TPTextForm::AlwaysCp1252;
  int32_t size = kFixedRecordSize + RightsStreamSize();
  for (const std::string* text : {&Name, &Unit, &Description, &Terminals, &Location, &DefaultValueText})
    size += StoredLength(*text, encoding, converted);
  size += StoredLength(ValueFormat, encoding, cp1252);
  size += static_cast<int32_t>(sizeof(int64_t) * (LinkedParents.size() + ExtraLinks.size()));
  return size + ListSize(Comments, encoding, converted) + ListSize(DataTypeNames, encoding, cp1252);
}

// The order of these calls is the record format, and ReadFields relies on it. Fields can't be
// moved or dropped without making existing records unreadable.
void TPChannel::WriteFields(TPRecordWriter& writer) const {
  // Stores CurrentVersion and not Version, because the full current layout is written even for a
  // channel read from an older record.
  writer.Head(ID, CurrentVersion, ChangeTime);
  // The bits in LocalFlags stay in memory and are stored as 0.
  writer.Put(Flags & ~LocalFlags);
  writer.Put(Extra1);
  writer.Put(DeviceId);
  writer.Put(SourceKind);
  writer.Put(HardwareType);
  writer.Put(TypeMajor);
  writer.Put(ValueType);
  writer.Put(ModuleNumber);
  writer.Put(ChannelNumber);
  for (int copy = 0; copy < 2; ++copy) {
    writer.Put(RangeMin);
    writer.Put(RangeMax);
  }
  writer.Put(StoreTolerance);
  writer.Put(DefaultValue);
  writer.Put(ParentId);
  writer.PutZeros(kReservedSize);
  writer.PutText(Name);
  writer.PutText(Unit);
  writer.PutText(Description);
  writer.PutText(ValueFormat, TPTextForm::AlwaysCp1252);
  writer.PutText(Terminals);
  writer.Put(TypeMinor);
  writer.PutIds(LinkedParents);
  writer.PutIds(ExtraLinks);
  writer.Put(Extra2);
  writer.PutText(Location);
  writer.Put(SamplePeriod);
  // Written without a length, so the array's size is itself part of the format.
  writer.PutBytes(TypeParameters.data(), TypeParameters.size());
  writer.Put(FixedParentId);
  PutList(writer, Comments, TPTextForm::RecordEncoding);
  writer.PutText(DefaultValueText);
  WriteRights(writer);
  writer.Put(HardwareIndex);
  PutList(writer, DataTypeNames, TPTextForm::AlwaysCp1252);
}

bool TPChannel::Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const {
  // The separate size calculation runs in development builds only; otherwise 0 is passed.
  const int32_t expectedSize = IsDevelopmentBuild(true) ? GetStreamSize(encoding) : 0;
  return WriteRecord(stream, encoding, "TPChannel::Write", "TPChannel size mismatch, %d;%d", expectedSize,
                     [this](TPRecordWriter& writer) { WriteFields(writer); });
}

// Reads the fields common to all versions first, then each later group only if the stored version
// has it. Each optional field is reset before its check, so reading into a used object leaves no
// old value behind. A short or bad record returns false, with the fields read up to then already
// changed.
bool TPChannel::ReadFields(TPRecordReader& reader) {
  if (!reader.Head(ID, Version, ChangeTime)) return false;
  if (!(reader.Get(Flags) && reader.Get(Extra1) && reader.Get(DeviceId) && reader.Get(SourceKind) &&
        reader.Get(HardwareType) && reader.Get(TypeMajor) && reader.Get(ValueType) && reader.Get(ModuleNumber) &&
        reader.Get(ChannelNumber) && reader.Get(RangeMin) && reader.Get(RangeMax) && reader.Skip(kRangeCopySize) &&
        reader.Get(StoreTolerance) && reader.Get(DefaultValue) && reader.Get(ParentId) &&
        reader.Skip(kReservedSize) && reader.GetText(Name) && reader.GetText(Unit) &&
        reader.GetText(Description) && reader.GetText(ValueFormat, TPTextForm::AlwaysCp1252)))
    return false;

  Terminals.clear();
  if (Version >= kTerminalsVersion && !reader.GetText(Terminals)) return false;
  TypeMinor = 0;
  LinkedParents.clear();
  // TypeMinor came in with the linked parents, so older records leave it at 0.
  if (Version >= kLinkedParentsVersion && !(reader.Get(TypeMinor) && reader.GetIds(LinkedParents))) return false;
  Extra2 = 0;
  ExtraLinks.clear();
  if (Version >= kExtraLinksVersion && !(reader.GetIds(ExtraLinks) && reader.Get(Extra2))) return false;
  Location.clear();
  if (Version >= kLocationVersion && !reader.GetText(Location)) return false;
  SamplePeriod = 0;
  if (Version >= kSamplePeriodVersion && !reader.Get(SamplePeriod)) return false;
  TypeParameters.fill(0);
  if (Version >= kTypeParametersVersion && !reader.GetBytes(TypeParameters.data(), TypeParameters.size()))
    return false;
  FixedParentId = 0;
  if (Version >= kFixedParentVersion && !reader.Get(FixedParentId)) return false;
  Comments.reset();
  if (Version >= kCommentsVersion && !GetList(reader, Comments, TPTextForm::RecordEncoding)) return false;
  // Older records hold just the number, so the text is derived from DefaultValue, which has been
  // read by now.
  if (Version < kDefaultTextVersion)
    DefaultValueText = FloatToStr(DefaultValue);
  else if (!reader.GetText(DefaultValueText))
    return false;
  // Called for every version; the flag says whether the record holds rights.
  if (!ReadRights(reader, Version >= kRightsVersion)) return false;
  // -1 marks a record from before version 12.
  HardwareIndex = -1;
  if (Version >= kHardwareIndexVersion && !reader.Get(HardwareIndex)) return false;
  DataTypeNames.reset();
  if (Version >= kDataTypeNamesVersion && !GetList(reader, DataTypeNames, TPTextForm::AlwaysCp1252)) return false;

  // Needs TypeMajor, so it comes after the fields. The converted type is what a later Write
  // stores.
  ValueType = ConvertedValueType(ValueType, TypeMajor);
  // A record from a newer version is read up to the last field known here, then treated as one of
  // the current version.
  if (Version > CurrentVersion) Version = CurrentVersion;
  return true;
}

bool TPChannel::Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  return ReadRecord(stream, encoding, "TPChannel::Read", [this](TPRecordReader& reader) { return ReadFields(reader); });
}

// Presets the fields that mark a user channel: time stamp, source, hardware type and flags. The
// group is 0, and everything not set here stays as the TPChannel constructor leaves it.
TPUserChannel::TPUserChannel(int64_t channelId, uint16_t typeMajor, uint16_t typeMinor) : TPChannel(channelId, 0) {
  ChangeTime = TPUTCTime::Now(false);
  TypeMajor = typeMajor;
  TypeMinor = typeMinor;
  // The major type alone decides the source kind; TypeMinor has no influence.
  SourceKind = typeMajor == UserTypeMajor ? UserSourceOfUserType : UserSource;
  HardwareType = kUserHardwareType;
  Flags = kUserChannelFlags;
}

// Writes both channels to memory and compares the bytes, so only what a record holds counts.
// Channels that differ only in Version, LocalFlags or GroupId are equal here, though the first two
// make operator== fail. If either can't be written, the answer is false.
bool EqualOnDisk(const TPChannel& a, const TPChannel& b) {
  Common::TPMemoryStream streamA;
  Common::TPMemoryStream streamB;
  if (!a.Write(streamA, TPTextEncoding::Cp1252) || !b.Write(streamB, TPTextEncoding::Cp1252)) return false;
  // The sizes are compared first, so memcmp never reads past the shorter record.
  return streamA.Size() == streamB.Size() &&
         std::memcmp(streamA.Memory(), streamB.Memory(), static_cast<size_t>(streamA.Size())) == 0;
}

// Run once at start-up, before type texts are asked for or channels are created through the
// registered maker.
void ChannelModelStartup() {
  RegisterChannelTypeNames();
  SetChannelConfigMaker(&NewEmptyChannel);
}

}  // namespace Client
