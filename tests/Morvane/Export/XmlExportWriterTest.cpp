// The XML document of the text export: exact pieces, and whole documents checked against the
// shipped schema with xmllint.
#include "Morvane/Export/XmlExportWriter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;

namespace {

// Checks the XML export piece by piece as exact text and then as a whole document validated by
// xmllint. Piece runs one writer function on a memory stream, requires success and returns the
// text; the value table goes through it as well. The document test calls the writers in document
// order on a single stream: header, data sections with configs and values, then the end tag. Most
// expected times come from the same formatter as the export, so these tests fix where a time
// appears and not how it is spelled.
const TPUTCTime kTime = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 500, 0, 0, true);

// Takes any callable that accepts the stream, so a writer function can be passed as it is and one
// with more arguments through a lambda. Success is checked even where the expected text is empty.
template <class Write>
std::string Piece(Write&& write) {
  Common::TPMemoryStream stream;
  EXPECT_TRUE(write(stream));
  return StreamText(stream);
}

// Takes over the value and releases it once the text is made, so the caller must not use it
// afterwards.
std::string ValueElement(TPValue* value, uint8_t rowType, const char* kind, bool state, bool block) {
  const std::string text = Piece([&](Common::TPMemoryStream& s) { return WriteXmlValue(s, value, rowType, kind, state, block); });
  TPValue::Release(value);
  return text;
}

// The type number decides how the config element looks: 3 is written as Float with the range, 1 as
// Boolean without it.
SPASCIIChannelInfo Row(int64_t id, const char* name, uint8_t type) {
  SPASCIIChannelInfo row;
  row.ChannelId = id;
  row.Name = name;
  row.Unit = "K";
  row.ValueType = type;
  row.RangeMin = -0.5;
  row.RangeMax = 100;
  return row;
}

TPValue* SpectrumValue(bool phaseOnly, float speed) {
  const std::vector<int32_t> magnitudes{1, 2};
  const std::vector<int32_t> phases{90, 45};
  const float largest = 2;
  return TPValue::NewSpectrum(
      3, kTime, 0,
      new Client::TPSpectrumValue(false, 0, speed, &largest, nullptr, nullptr, nullptr, 0, 2.5f, 2, 1.0f,
                                  static_cast<float>(M_PI / 180.0), phaseOnly ? nullptr : magnitudes.data(),
                                  phases.data()));
}

TEST(XmlExportWriter, FixedPieces) {
  EXPECT_EQ(Piece(WriteXmlDataBegin), "\t<Data>\n");
  EXPECT_EQ(Piece(WriteXmlDataEnd), "\t</Data>\n");
  EXPECT_EQ(Piece(WriteXmlExportEnd), "</Export>\n");
  EXPECT_EQ(Piece(WriteXmlMeasurementEnd), "\t\t</Measurement>\n");
}

TEST(XmlExportWriter, HeaderWithAbsoluteRange) {
  const SPAsciiConfig config = XmlSettings({});
  const TPUTCTime begin = TPUTCTime::FromParts(2024, 3, 5, 10, 0, 0, 0, 0, 0, true);
  // The ampersands in the source file and in the schema folder must both be escaped. The folder is
  // given with its trailing slash and the schema name is appended directly.
  const std::string header = Piece([&](Common::TPMemoryStream& s) {
    return WriteXmlHeader(s, config, "/data/a&b.hds", begin, kTime, "/opt/k&r/");
  });
  EXPECT_EQ(header,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Export xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"/opt/k&amp;r/KeldrunDataExport.xsd\">\n"
            "\t<Header Version=\"1.0.0\" Type=\"Equidistant\" SourceFilename=\"/data/a&amp;b.hds\" "
            "TimeBegin=\"" + FormatXmlTime(begin) + "\" TimeEnd=\"" + FormatXmlTime(kTime) + "\"/>\n");
}

TEST(XmlExportWriter, ConfigElements) {
  TPAsciiExportContext context;
  context.Rows = {Row(0x1234, "a&b", 3), Row(-1, "flag", 1)};
  // The line feed is expected as a character reference, because an XML parser turns a raw line
  // feed inside an attribute into a space.
  context.Rows[0].Comment = "line\nfeed";
  context.Rows[0].Location = "hall";
  // IDs are written as 16 hex digits, so 0x1234 is padded with zeros and -1 becomes all f. The
  // second row has no comment or location, and those attributes are left out instead of written
  // empty.
  EXPECT_EQ(Piece([&](Common::TPMemoryStream& s) { return WriteXmlConfigs(s, context); }),
            "\t\t<Config ID=\"0000000000001234\" Name=\"a&amp;b\" Unit=\"K\" Comment=\"line&#10;feed\" "
            "Location=\"hall\" DefaultType=\"Float\" MinValue=\"-0.5\" MaxValue=\"100\"/>\n"
            "\t\t<Config ID=\"ffffffffffffffff\" Name=\"flag\" Unit=\"K\" DefaultType=\"Boolean\"/>\n");
  // Index 2 lies past the two rows: nothing is written, yet the call still reports success.
  EXPECT_EQ(Piece([&](Common::TPMemoryStream& s) { return WriteXmlConfig(s, 2, context); }), "");
}

TEST(XmlExportWriter, MeasurementTimes) {
  // With the default settings a time 1 ns short of kTime is written as kTime, so it is rounded and
  // not cut off.
  const TPUTCTime before = kTime.MinusNs(1);
  EXPECT_EQ(Piece([&](Common::TPMemoryStream& s) { return WriteXmlMeasurementBegin(s, before, XmlSettings({})); }),
            "\t\t<Measurement Time=\"" + FormatXmlTime(kTime) + "\">\n");
  // A time made from a duration is written as TimeRel instead of Time.
  const TPUTCTime relative = TPUTCTime::FromDuration(0, 1, 30, 0, 0, 0);
  const SPAsciiConfig adaptive = XmlSettings({{"Parameter/Mode", "Adaptive"}});
  EXPECT_EQ(Piece([&](Common::TPMemoryStream& s) { return WriteXmlMeasurementBegin(s, relative, adaptive); }),
            "\t\t<Measurement TimeRel=\"" + FormatXmlTime(relative) + "\">\n");
}

// The value is given as a function, so it is created inside the running test and handed straight
// to ValueElement, which releases it. state asks for State elements; block picks the form that
// carries a time in place of the ID.
struct ValueCase {
  const char* reason;
  TPValue* (*make)();
  uint8_t rowType;
  const char* kind;
  bool state;
  bool block;
  std::string expected;
};

class XmlValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(XmlValues, Element) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(ValueElement(c.make(), c.rowType, c.kind, c.state, c.block), c.expected) << c.reason;
}

// This has to stand below kTime, because objects at namespace scope in one file are initialised
// from top to bottom.
const std::string kTimeText = FormatXmlTime(kTime);

// The Block case is given the kind "Min", but neither the kind nor the ID appears in that form. A
// Double value in a row of type 3 gains a Type attribute, which the float value in the same kind
// of row does not. None has no Scalar, a flagged NaN is written as 0, and a speed of 0 leaves out
// the Speed element.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlValues,
    ::testing::Values(
        ValueCase{"Avg of a float row", [] { return TPValue::NewFloat(0x10, kTime, 0, TPValueKind::Mean, 1.25f); }, 3,
                  "Avg", false, false,
                  "\t\t\t<Value ID=\"0000000000000010\" Kind=\"Avg\">\n\t\t\t\t<Scalar>1.25</Scalar>\n\t\t\t</Value>\n"},
        ValueCase{"a Double in a Float row", [] { return TPValue::NewDouble(0x10, kTime, 0, TPValueKind::Sample, 0.1); }, 3,
                  nullptr, false, false,
                  "\t\t\t<Value ID=\"0000000000000010\" Type=\"Float\">\n\t\t\t\t<Scalar>0.1</Scalar>\n\t\t\t</Value>\n"},
        ValueCase{"Block form", [] { return TPValue::NewInt64(0x10, kTime, 0, TPValueKind::Sample, -42); }, 2, "Min", false,
                  true, "\t\t<Value Time=\"" + kTimeText + "\">\n\t\t\t<Scalar>-42</Scalar>\n\t\t</Value>\n"},
        ValueCase{"TimeRel in Block form",
                  [] { return TPValue::NewBool(0x10, TPUTCTime::FromDuration(0, 0, 5, 0, 0, 0), 0, TPValueKind::Sample, true); },
                  1, nullptr, false, true,
                  "\t\t<Value TimeRel=\"" + FormatXmlTime(TPUTCTime::FromDuration(0, 0, 5, 0, 0, 0)) +
                      "\">\n\t\t\t<Scalar>true</Scalar>\n\t\t</Value>\n"},
        ValueCase{"amp and line feed in a string",
                  [] { return TPValue::NewText(0x10, kTime, 0, TPValueKind::Sample, "a&b\nc"); }, 7, nullptr, false, false,
                  "\t\t\t<Value ID=\"0000000000000010\">\n\t\t\t\t<Scalar>a&amp;b&#10;c</Scalar>\n\t\t\t</Value>\n"},
        ValueCase{"None without state", [] { return TPValue::NewNone(0x10, kTime, 0x2000, TPValueKind::Sample); }, 11,
                  nullptr, false, false, "\t\t\t<Value ID=\"0000000000000010\">\n\t\t\t</Value>\n"},
        ValueCase{"None with states", [] { return TPValue::NewNone(0x10, kTime, 0x1001000 | 0x4000 | (uint64_t{1} << 34), TPValueKind::Sample); },
                  11, nullptr, true, false,
                  "\t\t\t<Value ID=\"0000000000000010\">\n\t\t\t\t<State>Invalid</State>\n\t\t\t\t<State>TypeChanged</State>"
                  "\n\t\t\t\t<State>Recursion</State>\n\t\t\t</Value>\n"},
        ValueCase{"flagged NaN double", [] { return TPValue::NewDouble(0x10, kTime, 0x4000000, TPValueKind::Sample, std::nan("")); },
                  4, nullptr, false, false, "\t\t\t<Value ID=\"0000000000000010\">\n\t\t\t\t<Scalar>0</Scalar>\n\t\t\t</Value>\n"},
        ValueCase{"spectrum with speed 0", [] { return SpectrumValue(false, 0); }, 13, nullptr, false, false,
                  "\t\t\t<Value ID=\"0000000000000003\">"
                  "\n\t\t\t\t<Spectralline Frequency=\"0\" Magnitude=\"1\" Phase=\"90\"/>"
                  "\n\t\t\t\t<Spectralline Frequency=\"2.5\" Magnitude=\"2\" Phase=\"45\"/>\n\t\t\t</Value>\n"},
        ValueCase{"phase-only spectrum with speed", [] { return SpectrumValue(true, 1500); }, 13, nullptr, false, true,
                  "\t\t<Value Time=\"" + kTimeText + "\">\n\t\t\t<Speed>1500</Speed>"
                  "\n\t\t\t<Spectralline Frequency=\"0\" Phase=\"90\"/>"
                  "\n\t\t\t<Spectralline Frequency=\"2.5\" Phase=\"45\"/>\n\t\t</Value>\n"}));

// A whole document of every piece, checked by xmllint against the schema.
TEST(XmlExportDocument, PassesTheSchema) {
  const SPAsciiConfig config = XmlSettings({});
  TPAsciiExportContext context;
  // The name holds a control character and the comment a byte that is not UTF-8. XML 1.0 allows
  // neither, so the writer has to deal with them or xmllint rejects the document.
  context.Rows = {Row(1, "a\x01<b>", 3), Row(2, "s", 7), Row(3, "sp", 13)};
  context.Rows[0].Comment = "c\xff";
  Common::TPMemoryStream stream;
  ASSERT_TRUE(WriteXmlHeader(stream, config, "/data/db.hds", kTime, kTime, "/opt/k/"));
  ASSERT_TRUE(WriteXmlDataBegin(stream));
  ASSERT_TRUE(WriteXmlConfigs(stream, context));
  // The first data section uses the measurement form: all configs, then one measurement whose time
  // covers the values in it.
  ASSERT_TRUE(WriteXmlMeasurementBegin(stream, kTime, config));
  // The text holds another control character and U+FFFE, which is valid UTF-8 but not a permitted
  // XML character.
  std::vector<TPValue*> values{TPValue::NewFloat(1, kTime, 0x200, TPValueKind::Mean, 1.5f),
                               TPValue::NewText(2, kTime, 0, TPValueKind::Sample, "x\x02y\xEF\xBF\xBE"),
                               SpectrumValue(false, 1500), TPValue::NewNone(1, kTime, 0, TPValueKind::Sample)};
  for (TPValue* value : values) ASSERT_TRUE(WriteXmlValue(stream, value, 3, "Avg", true, false));
  ASSERT_TRUE(WriteXmlMeasurementEnd(stream));
  ASSERT_TRUE(WriteXmlDataEnd(stream));
  ASSERT_TRUE(WriteXmlDataBegin(stream));
  // The second section uses the Block form: a single config, no measurement element, and values
  // that each carry their own time.
  ASSERT_TRUE(WriteXmlConfig(stream, 0, context));
  for (TPValue* value : values) ASSERT_TRUE(WriteXmlValue(stream, value, 3, nullptr, true, true));
  ASSERT_TRUE(WriteXmlDataEnd(stream));
  ASSERT_TRUE(WriteXmlExportEnd(stream));
  // The same values are written in both sections, so they are released only after the second.
  for (TPValue* value : values) TPValue::Release(value);

  TestSupport::TempDir dir;
  const std::string path = dir.Path("export.xml");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before xmllint opens it. Binary mode keeps the bytes as written.
  std::ofstream(path, std::ios::binary) << StreamText(stream);
  const TestSupport::OracleResult wellFormed = TestSupport::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(wellFormed.exitCode, 0) << StreamText(stream);
  // The schema is named on the command line, so the location written in the header need not exist.
  // Checking well-formedness first shows whether a failure lies in the syntax or in the structure.
  const TestSupport::OracleResult valid =
      TestSupport::RunProgram({"xmllint", "--noout", "--schema", MORVANE_XML_SCHEMA, path});
  EXPECT_EQ(valid.exitCode, 0) << StreamText(stream);
}

}  // namespace
