// The XML document of the text export.
#include "Morvane/Export/XmlExportWriter.h"

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/AsciiHeaders.h"
#include "Morvane/Export/ValueStateNames.h"

namespace Morvane {

namespace {

using Client::TPValueType;

// Builds each part of the XML document as a string and passes it to WriteAll, whose result the
// caller gets back. Nothing is remembered between calls, so the caller keeps the nesting: header
// first, data begin before data end, measurement begin and end around values in the line form, and
// the export end last. Channel configs state a default type, and values name their own only when
// it differs. Names, units, comments, locations, paths and string values go through FormatXmlText
// before they enter the document.
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
// Payload and state elements sit one level below their Value element: four tabs inside a
// measurement, three in block form.
constexpr const char* kMeasurementIndent = "\n\t\t\t\t";
constexpr const char* kBlockIndent = "\n\t\t\t";

const char* TypeName(uint8_t type) {
  switch (static_cast<TPValueType>(type)) {
    case TPValueType::Bool: return "Boolean";
    case TPValueType::Int64: return "Integer";
    case TPValueType::String:
    case TPValueType::Utf8String: return "String";
    case TPValueType::None: return "None";
    case TPValueType::Spectrum: return "Spectrum";
    // Double and Float land here, as does any type without a case of its own.
    default: return "Float";
  }
}

bool HasRange(uint8_t type) {
  switch (static_cast<TPValueType>(type)) {
    case TPValueType::Bool:
    case TPValueType::String:
    case TPValueType::None:
    case TPValueType::Utf8String: return false;
    // Spectra, numbers and types without a case count as having limits, so ConfigElement writes
    // MinValue and MaxValue for them.
    default: return true;
  }
}

// Sixteen hex digits with leading zeros: 255 becomes 00000000000000ff, and -1 becomes sixteen f.
std::string ChannelIdText(int64_t id) { return CFormat("%16.16llx", static_cast<unsigned long long>(id)); }

// An empty attribute for no time (the range of a database that holds no value).
std::string TimeAttribute(const char* name, const TPUTCTime& time) {
  if (!time.IsValid()) return std::string(name) + "=\"\"";
  // A duration changes the attribute's name, so TimeBegin becomes TimeBeginRel.
  return std::string(name) + (time.IsDuration() ? "Rel" : "") + "=\"" + FormatXmlTime(time) + "\"";
}

std::string Scalar(const std::string& text) { return "<Scalar>" + text + "</Scalar>"; }

std::string SpectrumPayload(const Client::TPSpectrumValue& spectrum, const std::string& indent) {
  std::string text;
  if (spectrum.Speed != 0) text += indent + "<Speed>" + CFormat("%.7g", spectrum.Speed) + "</Speed>";
  for (uint32_t n = 0; n < spectrum.LineCount; ++n) {
    // The Frequency value is left without its closing quote; the next piece starts with that
    // quote, and the last value is closed together with the tag.
    text += indent + "<Spectralline Frequency=\"" + CFormat("%.7g", spectrum.GetFrequency(n));
    if (spectrum.HasMagnitudeAndPhase()) {
      float magnitude = 0;
      float phase = 0;
      spectrum.GetMagnitudeAndPhase(n, magnitude, phase);
      text += "\" Magnitude=\"" + CFormat("%.7g", magnitude) + "\" Phase=\"" + CFormat("%.7g", phase);
    } else {
      // With a single quantity GetMagnitude delivers it either way; only the attribute name tells
      // phase from magnitude.
      text += (spectrum.HasPhaseOnly() ? "\" Phase=\"" : "\" Magnitude=\"") + CFormat("%.7g", spectrum.GetMagnitude(n));
    }
    text += "\"/>";
  }
  return text;
}

// The payload elements of a value, each after the indent.
std::string Payload(const Client::TPValue& value, const std::string& indent) {
  // Matters only for Double and Float, which then go through the getter; booleans and integers
  // read their payload whatever the state.
  const bool unusable = (value.state & Client::TPValueState::UnusableMask) != 0;
  switch (value.type) {
    case TPValueType::Bool: return indent + Scalar(value.payload[0] != 0 ? "true" : "false");
    case TPValueType::Int64: return indent + Scalar(CFormat("%lld", static_cast<long long>(value.PayloadInt64())));
    case TPValueType::Double:
      return indent + Scalar(CFormat("%.15g", unusable ? value.GetDouble() : value.PayloadDouble()));
    case TPValueType::String:
    case TPValueType::Utf8String: return indent + Scalar(FormatXmlText(WideStringToUtf8(value.GetWideText())));
    // No payload element, so the Value holds at most its states.
    case TPValueType::None: return {};
    case TPValueType::Spectrum: {
      const Client::TPSpectrumValue* spectrum = value.GetSpectrum();
      return spectrum ? SpectrumPayload(*spectrum, indent) : std::string();
    }
    default: {
      const float number = value.type == TPValueType::Float && !unusable ? value.FloatB() : value.GetFloat();
      return indent + Scalar(CFormat("%.7g", number));
    }
  }
}

std::string States(uint64_t state, const std::string& indent) {
  std::string text;
  for (const SPStateName& name : kStateNames) {
    // One shared bit is enough for a name, so a state can give several elements, in table order.
    if ((state & name.bits) != 0) text += indent + "<State>" + name.xmlName + "</State>";
  }
  return text;
}

std::string ConfigElement(const SPASCIIChannelInfo& row) {
  std::string element = "\t\t<Config ID=\"" + ChannelIdText(row.ChannelId) + "\" Name=\"" + FormatXmlText(row.Name) +
                        "\" Unit=\"" + FormatXmlText(row.Unit) + "\"";
  if (!row.Comment.empty()) element += " Comment=\"" + FormatXmlText(row.Comment) + "\"";
  if (!row.Location.empty()) element += " Location=\"" + FormatXmlText(row.Location) + "\"";
  element += std::string(" DefaultType=\"") + TypeName(row.ValueType) + "\"";
  if (HasRange(row.ValueType))
    element += CFormat(" MinValue=\"%.15g\" MaxValue=\"%.15g\"", row.RangeMin, row.RangeMax);
  return element + "/>\n";
}

const char* ModeName(const SPAsciiConfig& config) {
  // The first flag set decides, so Equidistant wins over the two others.
  if (config.ModeEquidistant) return "Equidistant";
  if (config.ModeBlock) return "Adaptive Block";
  if (config.ModeAdaptive) return "Adaptive Line";
  return "Unknown";
}

}  // namespace

bool WriteXmlHeader(Common::TPStream& stream, const SPAsciiConfig& config, const std::string& sourceName,
                    const TPUTCTime& begin, const TPUTCTime& end, const std::string& installFolder) {
  // The folder and the schema file name are joined as they are, so a separator has to come from
  // one of them.
  const std::string header = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Export xmlns:xsi=\"") +
                             kXsiNamespace + "\" xsi:noNamespaceSchemaLocation=\"" + FormatXmlText(installFolder) +
                             kXmlSchemaFile + "\">\n" + "\t<Header Version=\"1.0.0\" Type=\"" + ModeName(config) +
                             "\" SourceFilename=\"" + FormatXmlText(sourceName) + "\" " +
                             TimeAttribute("TimeBegin", begin) + " " + TimeAttribute("TimeEnd", end) + "/>\n";
  return WriteAll(stream, header);
}

bool WriteXmlDataBegin(Common::TPStream& stream) { return WriteAll(stream, "\t<Data>\n"); }

bool WriteXmlDataEnd(Common::TPStream& stream) { return WriteAll(stream, "\t</Data>\n"); }

bool WriteXmlExportEnd(Common::TPStream& stream) { return WriteAll(stream, "</Export>\n"); }

bool WriteXmlConfig(Common::TPStream& stream, unsigned rowIndex, const TPAsciiExportContext& context) {
  // An index past the last row writes nothing and still counts as success.
  if (rowIndex >= context.Rows.size()) return true;
  return WriteAll(stream, ConfigElement(context.Rows[rowIndex]));
}

bool WriteXmlConfigs(Common::TPStream& stream, const TPAsciiExportContext& context) {
  std::string configs;
  for (const SPASCIIChannelInfo& row : context.Rows) configs += ConfigElement(row);
  return WriteAll(stream, configs);
}

bool WriteXmlMeasurementBegin(Common::TPStream& stream, const TPUTCTime& time, const SPAsciiConfig& config) {
  // The shift by 1 ns goes into a copy, so the caller's time stays as it is; a time 1 ns short of
  // a full second becomes that second.
  TPUTCTime shown = time;
  if (config.ModeEquidistant) shown.PlusNsAssign(1);
  return WriteAll(stream, "\t\t<Measurement " + TimeAttribute("Time", shown) + ">\n");
}

bool WriteXmlMeasurementEnd(Common::TPStream& stream) { return WriteAll(stream, "\t\t</Measurement>\n"); }

bool WriteXmlValue(Common::TPStream& stream, const Client::TPValue* value, uint8_t rowType, const char* kind,
                   bool valueState, bool blockForm) {
  // A missing value is left out and is no failure.
  if (!value) return true;
  const std::string indent = blockForm ? kBlockIndent : kMeasurementIndent;
  // In block form the ID and Kind are left out and the value carries its own time; otherwise the
  // time comes from the enclosing measurement.
  std::string element = blockForm ? "\t\t<Value" : "\t\t\t<Value ID=\"" + ChannelIdText(value->channelId) + "\"";
  const auto type = static_cast<uint8_t>(value->type);
  if (type != rowType) element += std::string(" Type=\"") + TypeName(type) + "\"";
  // Written as passed in, without FormatXmlText, so it must already be valid attribute text.
  if (kind && !blockForm) element += std::string(" Kind=\"") + kind + "\"";
  if (blockForm) element += " " + TimeAttribute("Time", value->GetStamp());
  element += ">";
  if (valueState) element += States(value->state, indent);
  element += Payload(*value, indent);
  element += blockForm ? "\n\t\t</Value>\n" : "\n\t\t\t</Value>\n";
  return WriteAll(stream, element);
}

bool WriteXmlStates(Common::TPStream& stream, uint64_t state, const std::string& indent) {
  // The states start with the indent and end without a line break, so the caller supplies what
  // follows.
  return WriteAll(stream, States(state, indent));
}

}  // namespace Morvane
