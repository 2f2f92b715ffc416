// What other programs read from our files: Python's csv module and pandas read the CSV texts
// and numbers back, xml.etree the XML texts; no byte depends on the process's LC_NUMERIC.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <string>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/AsciiHeaders.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/XmlExportWriter.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;

namespace {

// The delimiter, the doubled-quote case, a line break and a two-byte letter share one cell, so a
// reader gets it back unchanged only if the field is quoted, its quotes are doubled and the bytes
// are UTF-8.
const char* const kText = "a;\"b\"\r\nä";
// The Python script below finds this channel's header row by the same literal, so a change here
// has to be made there too.
const char* const kName = "T1;\"x\"";
const TPUTCTime kStart = TPUTCTime::FromParts(2024, 3, 5, 10, 0, 0, 0, 0, 0, true);

// A CSV file as the export writes it: separator line, file header, column header, two rows.
std::string CsvDocument(const SPAsciiConfig& config) {
  TPAsciiExportContext context;
  SPASCIIChannelInfo number;
  number.ChannelId = 1;
  number.Name = kName;
  number.Unit = "°C";
  number.NumberFormat = "%.3f";
  SPASCIIChannelInfo text;
  text.ChannelId = 2;
  text.Name = "S";
  text.NumberFormat = "%f";
  context.Rows = {number, text};
  BuildEmptyChannelColumns(config, context);
  Common::TPMemoryStream stream;
  // The reader cuts this line off at the first line break before it parses, because it is not a
  // CSV record of the export.
  AppendText(stream, "sep=;\r\n");
  EXPECT_TRUE(WriteAsciiFileHeader(stream, config, context, "/out/x;\"y\".csv", "/data/db.hds", kStart, kStart, kStart));
  EXPECT_TRUE(WriteColumnHeader(stream, config, context));
  for (int line = 0; line < 2; ++line) {
    // The two rows hold -1234.5 and -1233.5. Both are exact in binary and survive the "%.3f"
    // format, so the test can compare them with plain equality.
    TPValue* value = TPValue::NewDouble(1, kStart, 0, TPValueKind::Sample, -1234.5 + line);
    TPValue* string = TPValue::NewText(2, kStart, 0, TPValueKind::Sample, kText);
    context.Rows[0].CurrentValue = value;
    // The second row has no text value, which gives the reader an empty cell in its last row next
    // to the filled one in the row before.
    context.Rows[1].CurrentValue = line == 0 ? string : nullptr;
    WriteAsciiRow(stream, kStart.PlusNs(line * kNsPerSecond), config, context);
    // The row pointers are cleared before the releases, so the context does not refer to a value
    // whose reference has been given back. The text is released in both rounds, also in the
    // second, where no row held it.
    context.Rows[0].CurrentValue = context.Rows[1].CurrentValue = nullptr;
    TPValue::Release(value);
    TPValue::Release(string);
  }
  return StreamText(stream);
}

std::string WriteFile(const TestSupport::TempDir& dir, const std::string& name, const std::string& bytes) {
  // Binary mode keeps each "\r\n" as written. The unnamed stream closes at the end of the
  // statement, so the bytes are in the file before another program opens it.
  const std::string path = dir.Path(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Takes the file and the decimal separator as arguments. Opening with newline='' keeps the CR LF
// inside a cell. The pandas part starts at the column header, whose two lines become a two-level
// header; the columns are date, time, number, text, hence index 2 for the numbers and 3 for the
// texts. A missing header raises an exception, which ends the run with a non-zero exit code.
constexpr const char* kCsvReader = R"PY(
import csv, io, json, sys
import pandas
data = open(sys.argv[1], newline='', encoding='utf-8').read()
rows = list(csv.reader(io.StringIO(data.split('\r\n', 1)[1]), delimiter=';'))
table_at = data.index('"Date";"Time"')
table = pandas.read_csv(io.StringIO(data[table_at:]), sep=';', decimal=sys.argv[2], header=[0, 1])
print(json.dumps({"path": rows[0][1], "name": [r for r in rows if r and r[0] == 'T1;"x"'][0][0],
                  "unit": [r for r in rows if r and r[0] == 'T1;"x"'][0][1],
                  "text": rows[-2][3], "empty": rows[-1][3],
                  "numbers": [float(x) for x in table.iloc[:, 2]]}))
)PY";

TEST(TextExportReaders, CsvModuleAndPandasReadEveryTextAndNumber) {
  RegisterAsciiExportMessages();
  const TimeTest::ScopedFormatSettings formats(GermanFormats());
  const SPAsciiConfig config = CsvSettings({{"Format/Timezone", "UTC"}});
  // The reader is told "," below; with another separator in the file pandas would not parse the
  // numbers, so the test stops here first.
  ASSERT_EQ(config.DecimalSeparator, ",");
  TestSupport::TempDir dir;
  const std::string path = WriteFile(dir, "export.csv", CsvDocument(config));
  const TestSupport::OracleResult read = TestSupport::RunProgram({MORVANE_PYTHON, "-c", kCsvReader, path, ","});
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const MiniJson::Value cells = MiniJson::Parser(read.output).Parse();
  EXPECT_EQ(cells["path"].text, "/out/x;\"y\".csv");
  EXPECT_EQ(cells["name"].text, kName);
  EXPECT_EQ(cells["unit"].text, "°C");
  EXPECT_EQ(cells["text"].text, kText);
  EXPECT_EQ(cells["empty"].text, "");
  ASSERT_EQ(cells["numbers"].items.size(), 2u);
  EXPECT_EQ(cells["numbers"][0].number, -1234.5);
  EXPECT_EQ(cells["numbers"][1].number, -1233.5);
}

// ElementTree raises an exception on a document that is not well-formed, so the exit code covers
// that. Elements come in document order: the first scalar is the text value, the second the
// number.
constexpr const char* kXmlReader = R"PY(
import json, sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(json.dumps({"names": [c.get("Name") for c in root.iter("Config")],
                  "comments": [c.get("Comment") for c in root.iter("Config")],
                  "scalars": [s.text for s in root.iter("Scalar")]}))
)PY";

std::string XmlDocument() {
  const SPAsciiConfig config = XmlSettings({});
  TPAsciiExportContext context;
  SPASCIIChannelInfo row;
  row.ChannelId = 1;
  row.Name = "a&b<c>\"'";
  // XML parsers turn a literal line feed or tab in an attribute into a space, so both come back
  // only if they are written as character references. The control character is not allowed in XML
  // 1.0 at all.
  row.Comment = "line\nfeed\ttab\x01";
  row.ValueType = 3;
  context.Rows = {row};
  Common::TPMemoryStream stream;
  EXPECT_TRUE(WriteXmlHeader(stream, config, "/data/db.hds", kStart, kStart, "/opt/k/"));
  EXPECT_TRUE(WriteXmlDataBegin(stream));
  EXPECT_TRUE(WriteXmlConfigs(stream, context));
  EXPECT_TRUE(WriteXmlMeasurementBegin(stream, kStart, config));
  // A parser reads a literal CR LF in element text as a single LF, so the CR has to be written as
  // a reference to survive.
  TPValue* text = TPValue::NewText(1, kStart, 0, TPValueKind::Sample, "x<&>\r\n\x02y");
  TPValue* number = TPValue::NewDouble(1, kStart, 0, TPValueKind::Sample, 1234.5);
  EXPECT_TRUE(WriteXmlValue(stream, text, 3, nullptr, false, false));
  EXPECT_TRUE(WriteXmlValue(stream, number, 3, "Avg", false, false));
  TPValue::Release(text);
  TPValue::Release(number);
  EXPECT_TRUE(WriteXmlMeasurementEnd(stream));
  EXPECT_TRUE(WriteXmlDataEnd(stream));
  EXPECT_TRUE(WriteXmlExportEnd(stream));
  return StreamText(stream);
}

TEST(TextExportReaders, XmlTextsReadBack) {
  TestSupport::TempDir dir;
  const std::string path = WriteFile(dir, "export.xml", XmlDocument());
  const TestSupport::OracleResult read = TestSupport::RunProgram({MORVANE_PYTHON, "-c", kXmlReader, path});
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const MiniJson::Value texts = MiniJson::Parser(read.output).Parse();
  EXPECT_EQ(texts["names"][0].text, "a&b<c>\"'");
  // The three last bytes are U+FFFD in UTF-8, the replacement for the forbidden control character.
  EXPECT_EQ(texts["comments"][0].text, "line\nfeed\ttab\xEF\xBF\xBD");
  EXPECT_EQ(texts["scalars"][0].text, "x<&>\r\n\xEF\xBF\xBDy");
  EXPECT_EQ(texts["scalars"][1].text, "1234.5");
  // xmllint exits with 0 only if the file is well-formed and also valid against the schema.
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", "--schema", MORVANE_XML_SCHEMA, path}).exitCode, 0);
}

TEST(TextExportReaders, NoByteFollowsTheProcessNumberLocale) {
  RegisterAsciiExportMessages();
  const TimeTest::ScopedFormatSettings formats(UsFormats());
  const SPAsciiConfig config = CsvSettings({{"Format/Timezone", "UTC"}});
  const std::string csv = CsvDocument(config);
  const std::string xml = XmlDocument();
  const char* current = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string saved = current ? current : "C";
  // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  const std::string germanCsv = CsvDocument(config);
  const std::string germanXml = XmlDocument();
  // The locale belongs to the whole process, so it is put back before the comparisons and does not
  // reach later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(germanCsv, csv);
  EXPECT_EQ(germanXml, xml);
  // Equality alone would also hold for two texts with the same wrong separator; this pins the
  // point.
  EXPECT_NE(csv.find("-1234.500"), std::string::npos);
}

}  // namespace
