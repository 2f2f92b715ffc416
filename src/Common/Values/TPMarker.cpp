/*
 * Stores a marker as a record with a CRC and a size, and restores it from the current and older
 * record versions. Write and Read go through the fields in the same order and hand the layout to
 * ForEachLayoutField, which fixes that order for both directions. GetStreamSize computes the
 * length from the same fields, so a new field has to be added in all three places. Fields that an
 * old record lacks are reset to defaults, which keeps a reused object from mixing two markers.
 */
#include "Common/Values/TPMarker.h"

#include <type_traits>

#include "Common/Text/CodePage1252.h"

namespace Client {

namespace {

constexpr int64_t kRecordFixedBytes = 61;  // no texts, no layout, no groups
// The numeric layout fields take 113 bytes; the other 8 belong to the two font names, 4 for each
// beside its characters.
constexpr int64_t kLayoutFixedBytes = 121;  // without the font names
constexpr int32_t kMaxVersion = 255;

// Calls `field` on every stored field of a layout in record order.
template <typename Layout, typename Field>
void ForEachLayoutField(Layout& layout, Field&& field) {
  // Layout is const when writing and mutable when reading, so one list serves both. Moving a line
  // here changes the stored format.
  field(layout.FixedPos);
  field(layout.Border);
  field(layout.BorderWidth);
  field(layout.BorderColor);
  field(layout.AttachToData);
  field(layout.Left);
  field(layout.UpperPos);
  field(layout.Width);
  field(layout.Height);
  field(layout.Anchors);
  field(layout.Transparent);
  field(layout.TextTransparent);
  field(layout.BGAuto);
  field(layout.BGColor);
  field(layout.TextHAlign);
  field(layout.TextVAlign);
  field(layout.InfoFontAuto);
  field(layout.TextFontAuto);
  field(layout.InfoFont);
  field(layout.InfoFontSize);
  field(layout.InfoFontColor);
  field(layout.InfoFontStyle);
  field(layout.TextFontStyle);
  field(layout.TextFont);
  field(layout.TextFontSize);
  field(layout.TextFontColor);
  field(layout.LineType);
  field(layout.LineColor);
  field(layout.LineWidth);
  field(layout.LineSymbol);
  field(layout.LineAnchor);
  field(layout.XReal);
  field(layout.YReal);
}

// Counts bytes as PutText stores them: an a-umlaut takes 2 bytes in UTF-8 and 1 in Windows-1252.
int64_t StoredLength(const std::string& text, TPTextEncoding encoding) {
  return static_cast<int64_t>(encoding == TPTextEncoding::Utf8 ? text.size() : Utf8ToCp1252(text).size());
}

void PutTime(TPPayloadWriter& writer, const TPUTCTime& time) {
  writer.Put(time.count);
  writer.Put(time.zone);
  writer.Put(time.daylight);
  writer.Put(time.reserved);
  writer.Put(time.flags);
  writer.Put(time.displayReserved);
  writer.Put(time.displayMode);
  writer.Put(time.fixedOffset);
}

bool GetTime(TPPayloadReader& reader, TPUTCTime& time) {
  return reader.Get(time.count) && reader.Get(time.zone) && reader.Get(time.daylight) && reader.Get(time.reserved) &&
         reader.Get(time.flags) && reader.Get(time.displayReserved) && reader.Get(time.displayMode) &&
         reader.Get(time.fixedOffset);
}

}  // namespace

TPMarker::TPMarker() { LastChange = TPUTCTime::Now(false); }

// The default constructor runs first so that LastChange is set completely; the assignment then
// replaces only its time proper.
TPMarker::TPMarker(const TPMarker& other) : TPMarker() { *this = other; }

TPMarker& TPMarker::operator=(const TPMarker& other) {
  if (this == &other) return *this;
  Version = other.Version;
  ID = other.ID;
  Info = other.Info;
  Text = other.Text;
  CopyTimeProper(LastChange, other.LastChange);
  Prio = other.Prio;
  TrendType = other.TrendType;
  MarkerCode = other.MarkerCode;
  HasLayout = other.HasLayout;
  Layout = other.Layout;
  UserID = other.UserID;
  UserGroups = other.UserGroups;
  return *this;
}

bool TPMarker::IsEqual(const TPMarker& other) const {
  if (this == &other) return true;
  if (Version != other.Version || ID != other.ID || Info != other.Info || Text != other.Text ||
      LastChange.count != other.LastChange.count || LastChange.IsValid() != other.LastChange.IsValid() ||
      Prio != other.Prio || TrendType != other.TrendType || MarkerCode != other.MarkerCode ||
      HasLayout != other.HasLayout || UserID != other.UserID || UserGroups != other.UserGroups)
    return false;
  // HasLayout is known to be equal on both sides here, so this object's flag decides for both.
  return !HasLayout || Layout.IsEqual(other.Layout);
}

int64_t TPMarker::GetStreamSize(TPTextEncoding encoding) const {
  // Without a layout, an Info of 5 ASCII characters, an empty Text and two groups give 61 + 5 + 0
  // + 16 = 82 bytes.
  int64_t size = kRecordFixedBytes + StoredLength(Info, encoding) + StoredLength(Text, encoding) +
                 static_cast<int64_t>(sizeof(int64_t) * UserGroups.size());
  if (HasLayout)
    size += kLayoutFixedBytes + StoredLength(Layout.InfoFont, encoding) + StoredLength(Layout.TextFont, encoding);
  return size;
}

void TPMarker::ResetLayout() {
  HasLayout = 0;
  Layout = SPTrendLabelLayout{};
}

void TPMarker::WriteLayout(TPPayloadWriter& writer, TPTextEncoding encoding) const {
  ForEachLayoutField(Layout, [&](const auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>)
      writer.PutText(field, encoding);
    else
      writer.Put(field);
  });
}

bool TPMarker::ReadLayout(TPPayloadReader& reader, TPTextEncoding encoding) {
  bool ok = true;
  ForEachLayoutField(Layout, [&](auto& field) {
    // The walk cannot be stopped, so after a failed field the remaining ones are skipped and keep
    // their old values.
    if (!ok) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>)
      ok = reader.GetText(field, encoding);
    else
      ok = reader.Get(field);
  });
  return ok;
}

bool TPMarker::Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const {
  return WritePayloadRecord(stream, "TPMarker::Write", TPRecordFrame::CrcSized, "TPMarker size mismatch, %d;%d",
                            GetStreamSize(encoding), [&](TPPayloadWriter& writer) {
                              writer.Put(uint16_t{0});  // CRC
                              writer.Put(uint32_t{0});  // size
                              // The current version goes out whatever the Version member holds,
                              // because the fields below follow that form.
                              writer.Put(kVersion);
                              writer.Put(ID);
                              writer.PutText(Info, encoding);
                              writer.PutText(Text, encoding);
                              PutTime(writer, LastChange);
                              writer.Put(Prio);
                              writer.Put(TrendType);
                              writer.Put(MarkerCode);
                              writer.Put(HasLayout);
                              if (HasLayout) WriteLayout(writer, encoding);
                              writer.Put(UserID);
                              writer.Put(static_cast<uint32_t>(UserGroups.size()));
                              for (const int64_t group : UserGroups) writer.Put(group);
                            });
}

bool TPMarker::Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  return ReadPayloadRecord(stream, "TPMarker::Read", TPRecordFrame::CrcSized, [&](TPPayloadReader& reader) {
    if (!(reader.Get(Version) && reader.Get(ID) && reader.GetText(Info, encoding) && reader.GetText(Text, encoding) &&
          GetTime(reader, LastChange)))
      return false;
    if (Version > kMaxVersion) return false;
    // Version 1 ends after LastChange, version 2 adds the fields up to the layout, version 3 the
    // user and groups. A version 2 record therefore gets UserID 0 and no groups.
    if (Version < 2) {
      Prio = 0;
      TrendType = kDefaultTrendType;
      MarkerCode = kDefaultMarkerCode;
      ResetLayout();
    } else {
      if (!(reader.Get(Prio) && reader.Get(TrendType) && reader.Get(MarkerCode) && reader.Get(HasLayout)))
        return false;
      if (!HasLayout)
        ResetLayout();
      else if (!ReadLayout(reader, encoding))
        return false;
    }
    UserID = 0;
    UserGroups.clear();
    if (Version >= 3) {
      uint32_t count = 0;
      if (!(reader.Get(UserID) && reader.Get(count))) return false;
      // A list that runs past the record ends there.
      int64_t group = 0;
      // The set drops duplicates and sorts, so the count written later can be smaller than the one
      // read.
      for (uint32_t i = 0; i < count && reader.Get(group); ++i) UserGroups.insert(group);
    }
    // Versions 4 to 255 are read as version 3, and whatever follows the known fields is left
    // unread here.
    if (Version > kVersion) Version = kVersion;
    return true;
  });
}

}  // namespace Client
