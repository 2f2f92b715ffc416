// The type table, the matching rule and the copy rules against the
// independent check's own transcription.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "DeviceConfigDocument.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace {

using Common::TPXMLNode;

// Splits on newlines as std::getline does: a final newline adds no empty last line, and empty
// output gives an empty vector. The size checks and the `lines.empty()` test further down depend
// on both.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a row's text exactly as the check prints it, since the two are compared as whole strings.
// `int{}` makes the stream write small integer fields as digits instead of characters. The four
// flags stand without separators, so 1, 0, 0, 1 reads "flags 1001".
std::string RowLine(size_t index, const Tarnex::SPChannelTypeRow& row) {
  std::ostringstream line;
  line << "row " << index << " code " << row.code << " category " << int{row.category} << " flags " << int{row.f1}
       << int{row.f2} << int{row.f3} << int{row.f4} << " path " << row.path;
  return line.str();
}

TEST(TarnexChannelOracleTest, TypeTableEqualsTheCheckRowByRow) {
  const auto result = TestSupport::RunOracle("device_config_check.py", {"typetable"});
  ASSERT_EQ(result.exitCode, 0);
  const std::vector<std::string> lines = Lines(result.output);
  const auto table = Tarnex::ChannelTypeTable();
  // This has to stop the test, because the loop indexes `lines` by table row.
  ASSERT_EQ(lines.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(RowLine(i, table[i]), lines[i]);
}

// A Type element made for each row, as children and in attribute form, finds
// the row the check names.
TEST(TarnexChannelOracleTest, TypeOfEveryRowAgreesWithTheCheck) {
  const auto table = Tarnex::ChannelTypeTable();
  for (const bool attributeForm : {false, true}) {
    std::vector<std::string> args = {"typeof"};
    if (attributeForm) args.push_back("--attribute");
    // The order of the arguments is the order of the answers, so `lines[i]` belongs to `table[i]`.
    for (const auto& row : table) args.push_back(row.path);
    const auto result = TestSupport::RunOracle("device_config_check.py", args);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), table.size());
    TarnexTest::DeviceDocument document;
    for (size_t i = 0; i < table.size(); ++i) {
      // Ids start at 1 because 0 is what a top-level channel names as its parent.
      TPXMLNode* channel = document.AddChannel(static_cast<uint32_t>(i + 1), 0);
      TarnexTest::AddTypePath(channel->GetChild("Type", true), table[i].path, attributeForm);
      uint8_t category = 0;
      const uint16_t code = Tarnex::FindChannelType(channel, &document.Config(), category);
      // The blanks around the numbers are part of the match: without the last one, category 1
      // would also be found in a line saying category 10.
      std::ostringstream expected;
      expected << " code " << code << " category " << int{category} << " ";
      EXPECT_NE(lines[i].find(expected.str()), std::string::npos) << table[i].path << ": " << lines[i];
    }
  }
}

TEST(TarnexChannelOracleTest, TypePathsAgreeWithTheCheck) {
  // Codes 1146 and 1036 appear with two categories each, so the path has to be looked up by the
  // pair and not by the code alone.
  const std::pair<uint16_t, uint8_t> cases[] = {{1108, 0}, {1109, 0}, {1131, 1}, {1146, 1}, {1146, 2}, {1180, 1},
                                                {1183, 1}, {1036, 30}, {1036, 31}, {1024, 0}, {1101, 0}};
  for (const auto& [code, category] : cases) {
    const auto result =
        TestSupport::RunOracle("device_config_check.py", {"typepath", std::to_string(code), std::to_string(category)});
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.output);
    // An answer without lines stands for the empty path, which GetChannelTypePath must then return
    // as well.
    EXPECT_EQ(lines.empty() ? std::string() : lines[0], Tarnex::GetChannelTypePath(code, category)) << code;
  }
}

// The embedded document holds the check's copy rules, in order, and xmllint
// reads the very bytes the program carries.
TEST(TarnexChannelOracleTest, CopyRulesEqualTheCheckAndXmllintReadsThem) {
  const auto result = TestSupport::RunOracle("device_config_check.py", {"copyrules"});
  ASSERT_EQ(result.exitCode, 0);
  // Multisets compare the rules with their repeat counts, whatever order either side lists them
  // in; a plain set would hide a rule carried twice.
  std::multiset<std::string> expected;
  for (const std::string& line : Lines(result.output)) expected.insert(line);
  ASSERT_EQ(expected.size(), 139u);
  std::multiset<std::string> carried;
  TPXMLNode* root = Tarnex::CopyRules()->Root();
  ASSERT_EQ(root->GetMyName(), "CopyRule");
  for (TPXMLNode* rule = root->InternalGetFirstChild(false); rule; rule = root->InternalGetNextChild(rule, false)) {
    std::string type;
    // The dash marks a rule without an Include element and has to match the check's own notation.
    std::string include = "-";
    rule->GetAttribute("Type", type);
    if (TPXMLNode* node = rule->GetChild("Include")) node->GetAttribute("Type", include);
    EXPECT_TRUE(rule->FindAttribute("MinVersionRequired") && rule->FindAttribute("MaxVersionSupported")) << type;
    EXPECT_FALSE(rule->FindAttribute("PartialConfigCopyAllowed")) << type;
    carried.insert("copyrule " + type + " include " + include);
  }
  EXPECT_EQ(carried, expected);

  TestSupport::TempDir dir;
  const std::string path = dir.Path("CopyRule.xml");
  {
    // Binary mode prevents newline translation, and the inner block closes the stream so that the
    // file is complete before xmllint opens it.
    std::ofstream out(path, std::ios::binary);
    out << Tarnex::CopyRuleText();
  }
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", path}).exitCode, 0);
  // Returns xmllint's raw output, hence the newline in the expected texts. The three Include
  // counts add up to 138 against 139 channels, so at least one rule has none of these includes.
  const auto count = [&](const std::string& xpath) {
    return TestSupport::RunProgram({"xmllint", "--xpath", xpath, path}).output;
  };
  EXPECT_EQ(count("count(/CopyRule/Channel)"), "139\n");
  EXPECT_EQ(count("count(/CopyRule/Channel/Include[@Type='BaseChannel'])"), "97\n");
  EXPECT_EQ(count("count(/CopyRule/Channel/Include[@Type='VibroBaseChannel'])"), "12\n");
  EXPECT_EQ(count("count(/CopyRule/Channel/Include[@Type='VantDSPCharacteristic/CharType/PeakToPeakValue'])"), "29\n");
}

}  // namespace
