#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "support/FakeGuiBridge.h"
#include "support/RecordingLog.h"

namespace {

using ::testing::HasSubstr;

class MessageBoxes : public ::testing::Test {
 protected:
  void SetUp() override { RegisterMessageBoxMessages(); }
  void TearDown() override { GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH); }
  TestSupport::ScopedRecordingLog log_;
};

// With no one to answer, an error box goes to stderr and once to the log, without the
// message-box flag (which would ask for the box again) and marked as shown (a log that echoes
// its lines on stderr would write it there twice).
TEST_F(MessageBoxes, ErrorWithoutGuiGoesToStderrAndTheLog) {
  testing::internal::CaptureStderr();
  ShowErrorMessage("disk full");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: disk full\n");
  const std::vector<TestSupport::LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "disk full");
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_EQ(entries[0].flags & LOG_FLAG_MSGBOX, 0u);
  EXPECT_NE(entries[0].flags & LOG_FLAG_SHOWN, 0u);
}

// With no one to answer, a question takes its default answer and says so on stderr and in
// one log entry; a bridge without a display answers no one either.
TEST_F(MessageBoxes, QuestionWithoutAnyoneTakesTheDefault) {
  struct Case {
    bool withBridge;
    bool defaultNo;
    bool expected;
    const char* answer;
  };
  const Case cases[] = {{false, true, false, "No"}, {false, false, true, "Yes"}, {true, true, false, "No"}};
  for (const Case& c : cases) {
    GuiTest::FakeGuiBridge* bridge = c.withBridge ? new GuiTest::FakeGuiBridge : nullptr;
    if (bridge) bridge->SetAnswer(TPMessageAnswer::Unanswered);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AskConfirmation("Overwrite the file?", c.defaultNo), c.expected);
    const std::string err = testing::internal::GetCapturedStderr();
    delete bridge;
    EXPECT_EQ(err, std::string("Confirmation: Overwrite the file? [") + c.answer + ": no one to answer]\n");
    const std::vector<TestSupport::LogEntry> entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text,
              std::string("No one to answer \"Overwrite the file?\": took the default answer ") + c.answer);
    EXPECT_EQ(entries[0].flags & LOG_FLAG_MSGBOX, 0u);
  }
}

TEST_F(MessageBoxes, WithGuiTheBoxesReachTheBridge) {
  GuiTest::FakeGuiBridge bridge;
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  bridge.SetAnswer(TPMessageAnswer::Yes);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(AskConfirmation("Datei überschreiben?", true));
  bridge.SetAnswer(TPMessageAnswer::No);
  EXPECT_FALSE(AskConfirmation("Noch einmal?", false));
  bridge.SetAnswer(TPMessageAnswer::Ok);
  ShowErrorMessage("Platte voll");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(log_.Take().empty());

  const std::vector<TPMessageBox> boxes = bridge.Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, "Bestätigung");
  EXPECT_EQ(boxes[0].text, "Datei überschreiben?");
  EXPECT_EQ(boxes[0].icon, TPMessageIcon::Question);
  EXPECT_TRUE(boxes[0].yesNo);
  EXPECT_TRUE(boxes[0].defaultNo);
  EXPECT_FALSE(boxes[1].defaultNo);
  EXPECT_EQ(boxes[2].caption, "Fehler");
  EXPECT_EQ(boxes[2].icon, TPMessageIcon::Error);
  EXPECT_FALSE(boxes[2].yesNo);
}

// Before the captions are registered both boxes are captioned with a single blank, which
// stderr leaves out. In a child process, whose catalogue holds no captions yet.
TEST(MessageBoxesBeforeRegistration, CaptionIsASingleBlank) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!GlobalTranslator().Translate("MessageCaptionError").empty()) std::_Exit(2);
        TestSupport::ScopedRecordingLog log;
        {
          GuiTest::FakeGuiBridge bridge;
          bridge.SetAnswer(TPMessageAnswer::Yes);
          ShowErrorMessage("disk full");
          AskConfirmation("Overwrite the file?", true);
          for (const TPMessageBox& box : bridge.Boxes()) std::fprintf(stderr, "[%s]", box.caption.c_str());
          std::fprintf(stderr, "\n");
        }
        ShowErrorMessage("disk full");
        AskConfirmation("Overwrite the file?", true);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[ \\]\\[ \\]\ndisk full\nOverwrite the file\\? \\[No: no one to answer\\]\n$");
}

TEST_F(MessageBoxes, CaptionsAndButtonsInEveryLanguage) {
  struct Case {
    const char* key;
    int language;
    const char* text;
  };
  const Case cases[] = {
      {"MessageCaptionConfirmation", LANGUAGE_GERMAN, "Bestätigung"},
      {"MessageMemoCancelButton", LANGUAGE_FRENCH, "Sortir"},
      {"MessageCaptionWarning", LANGUAGE_FRENCH, "Avertissement"},
      {"MessageCaptionInformation", LANGUAGE_ENGLISH, "Information"},
      {"MessageMemoOKButton", LANGUAGE_GERMAN, "OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobalTranslator().Translate(c.key, c.language), c.text) << c.key;
}

}  // namespace
