#pragma once
// TPMarker: the payload of a marker value (type 10), an annotation in a
// channel's time course: info text, text, priority, trend type, owner user
// and user groups, and optionally the layout of the label a trend display
// draws for it. Texts are UTF-8 in memory; the record holds them in its
// encoding (Windows-1252, or UTF-8 in frames that say so), converted while
// reading and writing. Made by the value codecs (default constructor, then
// Read) or copied with its value; read-only while its value is shared.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/PayloadRecord.h"

namespace Client {

// The layout of a marker's label, with the defaults of a new layout.
struct SPTrendLabelLayout {
  uint8_t FixedPos = 0;
  uint8_t Border = 0;
  int32_t BorderWidth = 1;
  uint32_t BorderColor = 0;  // 0x00BBGGRR
  int32_t AttachToData = 1;
  double Left = 0;
  double UpperPos = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Anchors = 0;
  uint8_t Transparent = 1;
  uint8_t TextTransparent = 0;
  uint8_t BGAuto = 1;
  uint32_t BGColor = 0xFFFFFF;
  int32_t TextHAlign = 0;
  int32_t TextVAlign = 0;
  uint8_t InfoFontAuto = 1;
  uint8_t TextFontAuto = 1;
  std::string InfoFont = "Verdana";
  int32_t InfoFontSize = 8;
  uint32_t InfoFontColor = 0;
  uint8_t InfoFontStyle = 1;  // bit 0 bold
  uint8_t TextFontStyle = 0;
  std::string TextFont = "Verdana";
  int32_t TextFontSize = 8;
  uint32_t TextFontColor = 0;
  int32_t LineType = 1;
  uint32_t LineColor = 0xFF0000;
  int32_t LineWidth = 1;
  int32_t LineSymbol = 0;
  int32_t LineAnchor = -1;
  double XReal = 0;
  double YReal = 0;

  // Every field equal, the doubles by value, the font names as texts.
  bool IsEqual(const SPTrendLabelLayout& other) const { return *this == other; }
  bool operator==(const SPTrendLabelLayout& other) const = default;
};

using TPUserGroupSet = std::set<int64_t, std::less<int64_t>, Common::TPMemManagerAllocator<int64_t>>;

struct SPMarker {
  static constexpr uint8_t kDefaultTrendType = 1;
  static constexpr int32_t kDefaultMarkerCode = 550101;

  int32_t Version = 3;
  int64_t ID = 0;
  std::string Info;
  std::string Text;
  TPUTCTime LastChange;
  uint8_t Prio = 0;
  uint8_t TrendType = kDefaultTrendType;
  int32_t MarkerCode = kDefaultMarkerCode;
  uint8_t HasLayout = 0;
  SPTrendLabelLayout Layout;
  int64_t UserID = 0;
  TPUserGroupSet UserGroups;
};

class TPMarker : public SPMarker, public TPManagerObject {
 public:
  static constexpr int32_t kVersion = 3;

  // A new marker with the defaults and the current time as LastChange.
  TPMarker();
  TPMarker(const TPMarker& other);
  // Copies every field; of LastChange only the time proper (the display word stays).
  TPMarker& operator=(const TPMarker& other);
  virtual ~TPMarker() = default;

  // Equal fields, LastChange by its count and valid flag, the layouts only
  // when HasLayout is set.
  bool IsEqual(const TPMarker& other) const;
  int64_t GetStreamSize(TPTextEncoding encoding) const;
  // The record at the stream position; false (stream as before) on a short write.
  bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const;
  // False for a record beyond the stream, a CRC mismatch, a version above 255
  // or a field or text that runs past the record.
  bool Read(Common::TPMemoryStream& stream, TPTextEncoding encoding);
  // HasLayout 0 and the layout's defaults.
  void ResetLayout();
  // The texts are UTF-8 in memory already: nothing to convert.
  void ConvertFromUtf8() {}

 private:
  bool ReadLayout(TPPayloadReader& reader, TPTextEncoding encoding);
  void WriteLayout(TPPayloadWriter& writer, TPTextEncoding encoding) const;
};

}  // namespace Client
