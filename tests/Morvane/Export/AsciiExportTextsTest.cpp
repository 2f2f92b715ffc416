// The file texts of the text exports in English and German, and their log texts.
#include "Morvane/Export/AsciiExportTexts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Runtime/TPStringTranslator.h"

using namespace Morvane;

namespace {

class AsciiExportTexts : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAsciiExportMessages(); }
  // The translator is shared by the whole process, so a test that ended in German or French would
  // change the texts that later tests read; each test therefore leaves English behind.
  void TearDown() override { GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH); }
};

struct TextRow {
  const char* key;
  const char* english;
  const char* german;
};

// Spot rows of the table, among them its odd key and German texts.
constexpr TextRow kRows[] = {
    {"FILE_HEADER_FILENAME", "Filename", "Dateiname"},
    {"FILE_HEADER_SOURCE", "Source", "Measurement file"},
    {"FILE_HEADER_TYPE_EQUISISTANT", "equidistant", "Äquidistant"},
    {"FILE_HEADER_MIN", "Scope min", "Gültigkeitsbereich von"},
    {"FILE_HEADER_END", "End", "Ende"},
    {"BLOCK_HEADER_VALUE", "value", "Wert"},
    {"VALUE_STATE_OVERRANGE", "Overrange", "ObererMB"},
    {"VALUE_STATE_INTERMITTENT", "Intermittent", "Unterbrochen"},
};

TEST_F(AsciiExportTexts, EnglishAndGermanAndAThirdLanguage) {
  for (const TextRow& row : kRows) {
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    EXPECT_EQ(AsciiText(row.key), row.english) << row.key;
    GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
    EXPECT_EQ(AsciiText(row.key), row.german) << row.key;
    // No row has a French text, so the lookup falls back to the English column, not to an empty
    // string or to the German text read just before.
    GlobalTranslator().SetLanguage(LANGUAGE_FRENCH);
    EXPECT_EQ(AsciiText(row.key), row.english) << row.key << ": the rows carry two languages";
  }
}

TEST_F(AsciiExportTexts, KeysOutsideTheTableAreEmpty) {
  EXPECT_EQ(AsciiText("BLOCK_HEADER_STATE"), "");
  // The table spells this key EQUISISTANT, so the usual spelling finds no row and gives an empty
  // string.
  EXPECT_EQ(AsciiText("FILE_HEADER_TYPE_EQUIDISTANT"), "");
}

TEST_F(AsciiExportTexts, FormatsOfBothLanguagesAgree) {
  // On failure the matcher prints the returned entries, so the report names the mismatches
  // themselves.
  EXPECT_THAT(GlobalTranslator().FindFormatMismatches(), ::testing::IsEmpty());
}

}  // namespace
