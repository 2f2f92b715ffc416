#include "Common/Runtime/MessageBoxes.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Text/StringUtils.h"

namespace {

// The MESSAGES table: key, English, German, French.
constexpr int kMessageColumns = 4;
const char* const kMessages[] = {
    "MessageCaptionError",        "Error",        "Fehler",      "Erreur",
    "MessageCaptionInformation",  "Information",  "Information", "Information",
    "MessageCaptionConfirmation", "Confirmation", "Bestätigung", "Confirmation",
    "MessageCaptionWarning",      "Warning",      "Warnung",     "Avertissement",
    "MessageMemoOKButton",        "OK",           "OK",          "OK",
    "MessageMemoCancelButton",    "Abort",        "Abbruch",     "Sortir",
};
constexpr int kMessageRows = static_cast<int>(std::size(kMessages)) / kMessageColumns;

// The priority under which a box that is no log entry yet is logged.
int PriorityOf(TPMessageIcon icon) {
  switch (icon) {
    case TPMessageIcon::Error: return LOG_ERROR;
    case TPMessageIcon::Warning: return LOG_WARNING;
    case TPMessageIcon::Question: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// A caption of blanks only is left out with its separator; control characters of the text are
// shown escaped, but its line breaks and tabs.
void WriteToStderr(const TPMessageBox& box, const char* answer) {
  const bool captioned = box.caption.find_first_not_of(' ') != std::string::npos;
  const std::string lead = captioned ? box.caption + ": " : "";
  const std::string text = EscapeControls(box.text, kShownControls);
  if (answer) {
    std::fprintf(stderr, "%s%s [%s: no one to answer]\n", lead.c_str(), text.c_str(), answer);
    return;
  }
  std::fprintf(stderr, "%s%s\n", lead.c_str(), text.c_str());
}

// The translation of `key`; a single blank while the captions are not registered, so that the
// box's title stays empty (a title left empty gets the program's name in its place).
std::string CaptionOf(std::string_view key) {
  std::string caption = GlobalTranslator().Translate(key);
  return caption.empty() ? " " : caption;
}

}  // namespace

TPMessageAnswer ShowOrReportMessageBox(const TPMessageBox& box, bool isLogEntry) {
  const TPMessageAnswer answer = GetGuiBridge().ShowMessageBox(box);
  if (answer != TPMessageAnswer::Unanswered) return answer;
  if (!box.yesNo) {
    WriteToStderr(box, nullptr);
    if (!isLogEntry) LogString(PriorityOf(box.icon), LOG_CLASS_USER, box.text, 0);
    return TPMessageAnswer::Ok;
  }
  const TPMessageAnswer taken = box.defaultNo ? TPMessageAnswer::No : TPMessageAnswer::Yes;
  const char* answerText = taken == TPMessageAnswer::Yes ? "Yes" : "No";
  WriteToStderr(box, answerText);
  LogPrintf(PriorityOf(box.icon), LOG_CLASS_USER, 0, 0, "No one to answer \"%s\": took the default answer %s",
            box.text.c_str(), answerText);
  return taken;
}

void ShowErrorMessage(const std::string& text) {
  TPMessageBox box;
  box.caption = CaptionOf("MessageCaptionError");
  box.text = text;
  box.icon = TPMessageIcon::Error;
  ShowOrReportMessageBox(box, false);
}

bool AskConfirmation(const std::string& text, bool defaultNo) {
  TPMessageBox box;
  box.caption = CaptionOf("MessageCaptionConfirmation");
  box.text = text;
  box.icon = TPMessageIcon::Question;
  box.yesNo = true;
  box.defaultNo = defaultNo;
  return ShowOrReportMessageBox(box, false) == TPMessageAnswer::Yes;
}

void RegisterMessageBoxMessages() { GlobalTranslator().AddStringArray(kMessages, kMessageRows, kMessageColumns - 1); }
