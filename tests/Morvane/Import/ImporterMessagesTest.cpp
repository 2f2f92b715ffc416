// The importers' message table and their closing rule.
#include "Morvane/Import/ImporterMessages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"
#include "support/RecordingLog.h"

namespace Morvane {
namespace {

using ::testing::IsEmpty;

// Every text takes the same arguments in English and German.
TEST(ImporterMessages, LanguagesAgreeOnConversions) {
  RegisterMorvaneMessages();
  RegisterImporterMessages();
  EXPECT_EQ(GlobalTranslator().Translate(kDestIncomplete, LANGUAGE_ENGLISH),
            "Destination '%s' holds only part of the data of '%s'.");
  EXPECT_NE(GlobalTranslator().Translate(kDestIncomplete, LANGUAGE_GERMAN),
            GlobalTranslator().Translate(kDestIncomplete, LANGUAGE_ENGLISH));
  EXPECT_THAT(GlobalTranslator().FindFormatMismatches(), IsEmpty());
}

// The rule's outcome by whether the destination was opened and how the conversion ended
// (no database is left to close in any row).
TEST(ImporterMessages, FinishImportSaysIncompleteOnlyAfterTheOpen) {
  RegisterMorvaneMessages();
  RegisterImporterMessages();
  struct Case {
    const char* why;
    bool result;
    bool opened;
    size_t incompleteLines;
  };
  const Case cases[] = {
      {"success after the open", true, true, 0},
      {"failure after the open", false, true, 1},
      {"failure before the open writes nothing", false, false, 0},
  };
  ASSERT_EQ(ConvertDataBase, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(FinishImport(c.result, c.opened, "/x/dest.hds", "/x/src.memexport"), c.result);
    EXPECT_EQ(log.Count("Destination '/x/dest.hds' holds only part of the data of '/x/src.memexport'."),
              c.incompleteLines);
  }
}

}  // namespace
}  // namespace Morvane
