// The number and text views of a value, by type. Unusable values (Invalid,
// Infinite or NaN state) with a stored NaN or infinity read as false and 0.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "Common/Bytes/CompactFloat.h"
#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Text/FloatText.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPMarker.h"
#include "Common/Values/TPValue.h"

namespace Client {

namespace {

// Applies to the text of Float values; Double, Float24 and the numbers of payload objects are
// written by FloatToStr.
constexpr int kFloatTextPrecision = 7;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
// A None value reads as its state with this byte cleared, so a state of 0x1FF reads as 256 and one
// of 0xFF as 0.
constexpr uint64_t kStateLowByte = 0xFF;

// True for NaN and both infinities. A float argument widens to double without changing its class.
bool IsSpecial(double number) { return !std::isfinite(number); }

// The text trimmed of control characters and blanks and lower-cased (ASCII).
std::string TrimmedLower(const std::string& text) {
  // The loops compare as unsigned char, because bytes from 0x80 up could be negative as plain char
  // and would then be trimmed like blanks. " True\r\n" becomes "true", and a text of blanks ends
  // with first equal to last and gives an empty string.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  std::string result = text.substr(first, last - first);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return result;
}

// The limits are tested before the cast because casting a float outside the range of int64_t is
// undefined. The lower limit gives -INT64_MAX, not INT64_MIN. NaN passes both tests, so the caller
// must rule it out first, as GetInt64 does.
int64_t TruncateToInt64(float number) {
  constexpr float kLimit = 9223372036854775807.0f;  // 2^63
  if (number >= kLimit) return INT64_MAX;
  if (number <= -kLimit) return -INT64_MAX;
  return static_cast<int64_t>(number);
}

// The number of a characteristic value, the last state and the fraction of
// time true of a block-bool value; 0 without payload.
double CharacteristicOf(const TPValue& value) {
  const TPCharacteristicValue* characteristic = value.GetCharacteristic();
  return characteristic ? characteristic->Value : 0;
}

// The state comes from the block's statistics, and 0 stands for a false last state as well as for
// a missing block.
uint8_t LastStateOf(const TPValue& value) {
  const TPBlockBoolValue* block = value.GetBlockBool();
  return block ? block->GetStatistics().last : 0;
}

float TrueFractionOf(const TPValue& value) {
  const TPBlockBoolValue* block = value.GetBlockBool();
  return block ? block->GetStatistics().mean : 0;
}

}  // namespace

// The number starts at byte 4 of the payload, not at its beginning.
float TPValue::Float24Value() const { return Float24ToFloat(payload + 4); }

// The parts are widened to double before squaring: 1e30 squared is 1e60, which overflows a float
// but not a double. Parts of 3 and 4 give 5.
double TPValue::Magnitude() const {
  const double real = FloatA();
  const double imaginary = FloatB();
  return std::sqrt(real * real + imaginary * imaginary);
}

// An invalid time reads as 0 and is not converted.
long double TPValue::TimeAsDateTime() const {
  const TPUTCTime time = GetTime();
  return time.IsValid() ? time.ToDateTimeExt() : 0;
}

// A number is true when it is above 0, so -1 and NaN are false. Types without a case here, such as
// Time and Marker, are false too.
bool TPValue::GetBool() const {
  switch (type) {
    case TPValueType::Bool:
      return payload[0] != 0;
    case TPValueType::Int64:
      return PayloadInt64() > 0;
    case TPValueType::Float:
      // Being unusable matters only together with a NaN or infinity: an unusable 2.5 is still
      // true, while plus infinity is true in a usable value and false in an unusable one.
      return !(IsUnusable() && IsSpecial(FloatB())) && FloatB() > 0;
    case TPValueType::Double:
      return !(IsUnusable() && IsSpecial(PayloadDouble())) && PayloadDouble() > 0;
    case TPValueType::String:
    case TPValueType::Utf8String: {
      const std::string text = GetText();
      // The word is compared without case or surrounding blanks; other text counts by its number,
      // with 0 as the fallback when it cannot be read as one.
      return TrimmedLower(text) == "true" || StrToFloatDef(text, 0) > 0;
    }
    case TPValueType::None:
      // True when any bit above the low byte is set, which matches a non-zero result of GetInt64.
      return state >= 0x100;
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      // Stricter than for Float and Double: an unusable complex value is false even if its parts
      // are finite. The block, spectrum, counter and characteristic cases below follow the same
      // rule.
      return !IsUnusable() && Magnitude() > 0;
    case TPValueType::Float24:
      return !(IsUnusable() && IsSpecial(Float24Value())) && Float24Value() > 0;
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::ClassificationCounter:
      return !IsUnusable() && GetBlockActualValue() > 0;
    case TPValueType::BlockBool:
      // A block-bool value counts by its last state here and in GetInt64, but by its fraction of
      // time true in GetFloat. A block true for a quarter of the time that ends true gives true
      // here and 0.25 there.
      return !IsUnusable() && LastStateOf(*this) != 0;
    case TPValueType::Characteristic:
      return !IsUnusable() && CharacteristicOf(*this) > 0;
    default:
      return false;
  }
}

int64_t TPValue::GetInt64() const {
  switch (type) {
    case TPValueType::Bool:
      return payload[0];
    case TPValueType::Int64:
      return PayloadInt64();
    case TPValueType::Float:
      // The special test comes first, so an unusable NaN or infinity gives 0 and does not reach
      // the conversion.
      return IsUnusable() && IsSpecial(FloatB()) ? 0 : FloatToInt64Sat(FloatB());
    case TPValueType::Double: {
      const double number = PayloadDouble();
      return IsUnusable() && IsSpecial(number) ? 0 : DoubleToInt64Sat(&number);
    }
    case TPValueType::Time:
      // This is the raw count of the time, whereas GetFloat and GetDouble give the date-time
      // number.
      return GetTime().count;
    case TPValueType::String:
    case TPValueType::Utf8String:
      return StrToInt64Def(GetText(), 0);
    case TPValueType::None:
      return static_cast<int64_t>(state & ~kStateLowByte);
    case TPValueType::Complex:
    case TPValueType::ComplexDouble: {
      const double magnitude = Magnitude();
      return IsUnusable() ? 0 : DoubleToInt64Sat(&magnitude);
    }
    case TPValueType::Float24: {
      const float number = Float24Value();
      // There are three outcomes: a usable number takes the shared conversion, an unusable finite
      // one is cut towards zero (2.9 gives 2, -2.9 gives -2), and an unusable NaN or infinity
      // gives 0. The last test also keeps NaN away from TruncateToInt64.
      if (!IsUnusable()) return FloatToInt64Sat(number);
      return IsSpecial(number) ? 0 : TruncateToInt64(number);
    }
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::ClassificationCounter:
      return IsUnusable() ? 0 : FloatToInt64Sat(GetBlockActualValue());
    case TPValueType::BlockBool:
      return IsUnusable() ? 0 : LastStateOf(*this);
    case TPValueType::Characteristic: {
      const double number = CharacteristicOf(*this);
      return IsUnusable() ? 0 : DoubleToInt64Sat(&number);
    }
    default:
      return 0;
  }
}

float TPValue::GetFloat() const {
  switch (type) {
    case TPValueType::Bool:
      // A Bool of kind Mean is read from its float, so the result can be a fraction; other kinds
      // give the payload byte.
      return kind == TPValueKind::Mean ? FloatB() : payload[0];
    case TPValueType::Int64:
      return static_cast<float>(PayloadInt64());
    case TPValueType::Float:
      return IsUnusable() && IsSpecial(FloatB()) ? 0 : FloatB();
    case TPValueType::Double: {
      const double number = PayloadDouble();
      return IsUnusable() && IsSpecial(number) ? 0 : DoubleToFloatSat(&number);
    }
    case TPValueType::Time:
      // A float keeps 24 significant bits, so use GetDouble where the finer part of the time
      // matters.
      return static_cast<float>(TimeAsDateTime());
    case TPValueType::String:
    case TPValueType::Utf8String: {
      const long double number = StrToFloatDef(GetText(), 0);
      return LongDoubleToFloatSat(&number);
    }
    case TPValueType::None:
      return static_cast<float>(state & ~kStateLowByte);
    case TPValueType::Complex:
    case TPValueType::ComplexDouble: {
      const double magnitude = Magnitude();
      return IsUnusable() ? 0 : DoubleToFloatSat(&magnitude);
    }
    case TPValueType::Float24:
      return IsUnusable() && IsSpecial(Float24Value()) ? 0 : Float24Value();
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::ClassificationCounter:
      return IsUnusable() ? 0 : GetBlockActualValue();
    case TPValueType::BlockBool:
      // The fraction of time true, not the last state that GetBool and GetInt64 use.
      return IsUnusable() ? 0 : TrueFractionOf(*this);
    case TPValueType::Characteristic: {
      const double number = CharacteristicOf(*this);
      return IsUnusable() ? 0 : DoubleToFloatSat(&number);
    }
    default:
      return 0;
  }
}

double TPValue::GetDouble() const {
  switch (type) {
    case TPValueType::Bool:
      return payload[0];
    case TPValueType::Int64:
      return static_cast<double>(PayloadInt64());
    case TPValueType::Float:
    case TPValueType::Float24:
      // GetFloat has already applied the rule for unusable values, and widening its result is
      // exact. The digits are those of the float, so 0.1 comes back as about 0.100000001.
      return GetFloat();
    case TPValueType::Double:
      return IsUnusable() && IsSpecial(PayloadDouble()) ? 0 : PayloadDouble();
    case TPValueType::Time:
      return static_cast<double>(TimeAsDateTime());
    case TPValueType::String:
    case TPValueType::Utf8String: {
      const long double number = StrToFloatDef(GetText(), 0);
      return LongDoubleToDoubleSat(&number);
    }
    case TPValueType::None:
      return static_cast<double>(state & ~kStateLowByte);
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      return IsUnusable() ? 0 : Magnitude();
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::ClassificationCounter:
      // These go through GetFloat for its unusable test and its choice of number, so a block-bool
      // value gives its fraction of time true here as well.
      return GetFloat();
    case TPValueType::Characteristic:
      return IsUnusable() ? 0 : CharacteristicOf(*this);
    default:
      return 0;
  }
}

std::string TPValue::GetText() const {
  switch (type) {
    case TPValueType::Bool:
      return payload[0] ? "TRUE" : "FALSE";
    case TPValueType::Int64:
      return std::to_string(PayloadInt64());
    case TPValueType::Float:
      // The stored number is written as it is. The rule that turns an unusable NaN or infinity
      // into 0 is not applied to the text of Float, Double and Float24.
      return FloatToStrF(FloatB(), kFloatTextPrecision);
    case TPValueType::Double:
      return FloatToStr(PayloadDouble());
    case TPValueType::Time:
      return GetTime().ToString(TPUTCTime::PrecisionMs, false);
    case TPValueType::String:
      return std::string(HeapBytes());
    case TPValueType::Utf8String: {
      const std::string_view bytes = HeapBytes();
      // The last stored byte is left out of the conversion, so a payload of 5 bytes passes 4. The
      // empty test keeps 0 - 1 from wrapping to a huge length.
      return Utf8ToAnsi(bytes.data(), bytes.empty() ? 0 : bytes.size() - 1);
    }
    case TPValueType::ChannelConfig: {
      const TPChannelConfig* channel = GetChannelConfig();
      if (!channel) return {};
      // The ID always prints as 16 hex digits, which with the terminator needs 17 bytes. The cast
      // to unsigned makes a negative ID print as its bit pattern.
      char id[24];
      std::snprintf(id, sizeof(id), "%016" PRIX64, static_cast<uint64_t>(channel->GetID()));
      return "Config ID: " + std::string(id) + ", Name: " + channel->GetName() + ", Type: " + channel->GetTypeText();
    }
    case TPValueType::None:
      return "NONE";
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      // The text shows the magnitude, not the two parts, and an unusable complex value is written
      // as the number 0.
      return FloatToStr(GetDouble());
    case TPValueType::Float24:
      return FloatToStr(Float24Value());
    case TPValueType::Marker: {
      const TPMarker* marker = GetMarker();
      // Without a marker object the frame of the text stays, with both pairs of quotes empty.
      return "Marker Info: '" + (marker ? marker->Info : std::string()) + "', Text: '" +
             (marker ? marker->Text : std::string()) + "'";
    }
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::ClassificationCounter:
      // Unusable values give an empty text here, unlike the 0 that GetFloat returns for them, so
      // the text can tell the two apart.
      return IsUnusable() ? std::string() : FloatToStr(GetFloat());
    case TPValueType::Characteristic:
      return IsUnusable() ? std::string() : FloatToStr(CharacteristicOf(*this));
    default:
      return {};
  }
}

std::u16string TPValue::GetWideText() const {
  // UTF-8 is converted straight to wide text. Going through GetText would pass it through the ANSI
  // code page and lose the characters that page does not have.
  if (type == TPValueType::Utf8String) {
    const std::string_view bytes = HeapBytes();
    return Utf8ToWide(bytes.data(), bytes.empty() ? 0 : bytes.size() - 1);
  }
  return AnsiStringToWide(GetText());
}

std::string TPValue::GetDebugText() const {
  // Two copies of the same stamp are taken because the display mode is part of the time object:
  // one is printed as local time, the other supplies the zone offset.
  TPUTCTime shown = GetStamp();
  shown.displayMode = TPUTCTime::DisplayLocal;
  TPUTCTime stored = GetStamp();
  stored.displayMode = TPUTCTime::DisplayStoredZone;
  // The offset is in whole minutes with its sign, so a zone two hours ahead shows as (+120).
  const auto offsetMinutes = static_cast<int>(stored.ZoneOffsetNs() / kNsPerMinute);
  char head[64];
  std::snprintf(head, sizeof(head), "ID: %016" PRIX64 ", Time(PC): ", static_cast<uint64_t>(channelId));
  // The state is padded to at least 8 hex digits but can take 16, and the buffer has room for that
  // with both integers at full length. The value text is appended as a string, so its length is
  // not bound by the buffers.
  char tail[96];
  std::snprintf(tail, sizeof(tail), " (%+d), State: %08" PRIX64 ", Type %d, Value: ", offsetMinutes, state,
                static_cast<int>(type));
  return head + shown.ToString(TPUTCTime::PrecisionNs, true) + tail + GetText();
}

bool TPValue::Differs(const TPValue* a, const TPValue* b) {
  // Ordered and unequal: a NaN on either side equals everything.
  const auto numbersDiffer = [](double x, double y) { return !std::isunordered(x, y) && x != y; };
  // Both pointers must be non-null. Values of different types differ even if they read as the same
  // number, such as an Int64 1 and a Double 1.
  if (a->type != b->type) return true;
  bool payloadDiffers = false;
  switch (a->type) {
    case TPValueType::Bool:
      // The raw bytes are compared, so 1 and 2 differ although both read as TRUE.
      payloadDiffers = a->payload[0] != b->payload[0];
      break;
    case TPValueType::Int64:
      payloadDiffers = a->PayloadInt64() != b->PayloadInt64();
      break;
    case TPValueType::Float:
      payloadDiffers = numbersDiffer(a->FloatB(), b->FloatB());
      break;
    case TPValueType::Double:
      payloadDiffers = numbersDiffer(a->PayloadDouble(), b->PayloadDouble());
      break;
    case TPValueType::Time: {
      const TPUTCTime timeA = a->GetTime();
      const TPUTCTime timeB = b->GetTime();
      // Validity is compared along with the count, and nothing else of the time is, so a different
      // display mode makes no difference.
      payloadDiffers = timeA.IsValid() != timeB.IsValid() || timeA.count != timeB.count;
      break;
    }
    case TPValueType::String:
      payloadDiffers = a->GetText() != b->GetText();
      break;
    // None has no payload to compare, so the state decides at the end.
    case TPValueType::None:
      break;
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      // The parts are compared one by one, not the magnitude: 3 and 4 against 4 and 3 differ
      // although both have magnitude 5.
      payloadDiffers = numbersDiffer(a->FloatA(), b->FloatA()) || numbersDiffer(a->FloatB(), b->FloatB());
      break;
    case TPValueType::Utf8String:
      // Compared as wide text, because characters missing from the ANSI code page could look alike
      // after GetText.
      payloadDiffers = a->GetWideText() != b->GetWideText();
      break;
    case TPValueType::Float24:
      payloadDiffers = numbersDiffer(a->Float24Value(), b->Float24Value());
      break;
    default:
      // The remaining types, among them markers, blocks and channel configurations, are reported
      // as different without a look at their content, even when a value is compared with itself.
      return true;
  }
  // The whole state counts, including the low byte that the number views drop. A NaN payload
  // equals any other number above, but the values still differ if their states do.
  return payloadDiffers || a->state != b->state;
}

}  // namespace Client
