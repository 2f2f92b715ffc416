#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/ValueStreams/CommonMessages.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileFrame.h"

namespace {

using ::testing::IsEmpty;

// Every table the engine's side registers, the Common tables, the engine's and the frame
// layer's, takes the same printf arguments in every language, so no translated text misreads
// its arguments; registered together, no table's row changes another key's conversions.
// (The channel-type texts, whose keys no other table shares, are checked with Config.)
TEST(HDBMessageTables, AllRegisteredTextsAgreeOnConversions) {
  RegisterCommonMessageTables();
  HDB::HDBDataBaseStartup();
  HDB::HDBFileFrameStartup();
  ASSERT_EQ(GlobalTranslator().Translate("StartFileBackup", LANGUAGE_GERMAN),
            "Starte Backup von '%s' in Verzeichnis '%s'.");
  ASSERT_EQ(GlobalTranslator().Translate("FileWriteError", LANGUAGE_ENGLISH),
            "Error while writing to file %s, error: %s (%d) @ %s");
  EXPECT_THAT(GlobalTranslator().FindFormatMismatches(), IsEmpty());
}

}  // namespace
