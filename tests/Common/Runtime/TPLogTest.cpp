/*
 * Checks how a log builds an entry, turns it into a line of text and shows it as a message box.
 * Entries come either from Log, caught by a subclass that keeps what reaches Output, or are built
 * by hand with a fixed time and go straight to FormatLine, so that expected lines can be written
 * out in full. Language and time style are global, so the line fixture resets both after each
 * test. The box tests add a fake GUI bridge to that fixture; one test does without it to reach the
 * stderr path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Platform/OsThread.h"
#include "support/FakeGuiBridge.h"
#include "support/RecordingLog.h"
#include "support/TimeTestSupport.h"

namespace {

// A log whose output keeps the entries.
class CapturingLog : public TPLog {
 public:
  using TPLog::TPLog;
  // Output receives the entries and nothing else here gives them up, so each one kept is released
  // with the log.
  ~CapturingLog() override {
    for (TPLogEntry* entry : entries) entry->Release();
  }
  std::vector<TPLogEntry*> entries;

 protected:
  // Replaces the normal output completely: the entry is neither written nor shown, just kept in
  // the order of the calls.
  void Output(TPLogEntry* entry) override { entries.push_back(entry); }
};

// Language and line time pinned for a test, the zone UTC.
class LogLines : public ::testing::Test {
 protected:
  // The expected lines need the message names registered and milliseconds in the time. The zone is
  // already set by then, since zone_ is constructed before SetUp runs.
  void SetUp() override {
    RegisterLogMessages();
    LogTimeStyle.store(TPUTCTime::StyleLocalMs);
  }
  void TearDown() override {
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    LogTimeStyle.store(TPUTCTime::StyleLocalMs);
  }

  // An entry at 2024-03-05 14:07:09.123456 UTC.
  static std::unique_ptr<TPLogEntry> MakeEntry(int priority, int logClass, long errorCode,
                                               const std::string& text) {
    auto entry = std::make_unique<TPLogEntry>();
    entry->time = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 123, 456, 0, true);
    entry->priority = priority;
    entry->logClass = logClass;
    entry->errorCode = errorCode;
    entry->text = text;
    return entry;
  }

  // Formats one entry with a plain log. The line starts as "old" so that a FormatLine that
  // appended, or left the string alone on bad input, would show in the result.
  static std::string Line(const std::unique_ptr<TPLogEntry>& entry, bool withThread, size_t* column = nullptr) {
    const TPLog log;
    std::string line = "old";
    const size_t at = log.FormatLine(entry.get(), withThread, line);
    if (column) *column = at;
    return line;
  }

  // The thread part of this thread's lines.
  static std::string ThreadPart() {
    // The ID is printed with at least four hex digits and grows beyond that if it needs to. The
    // name field is padded to 22 characters: "MainThread" has 10, so 12 blanks follow.
    char id[16];
    std::snprintf(id, sizeof id, "%4.4x", CurrentThreadId());
    return std::string("[") + id + ";MainThread            ] ";
  }

  TimeTest::ScopedTimeZone zone_{"UTC"};
};

TEST(TPLogEntryMaking, LogFillsTheEntryAndHandsItOn) {
  CapturingLog log(0x1234, "App");
  // Long enough to show a cut, and ending in "%s" to show that Log takes its text as it is and
  // does not treat it as a format.
  const std::string text = std::string(5000, 'x') + "%s";
  const int64_t before = TPUTCTime::NowNs(true);
  log.Log(LOG_WARNING, LOG_CLASS_DEVICE, -5, LOG_FLAG_NOVIEW, text);
  log.Log(LOG_WARNING, LOG_CLASS_DEVICE, 0, 0, "second");
  const int64_t after = TPUTCTime::NowNs(true);

  ASSERT_EQ(log.entries.size(), 2u);
  const TPLogEntry& entry = *log.entries[0];
  EXPECT_EQ(entry.sourceID, 0x1234u);
  EXPECT_NE(entry.id, 0u);
  EXPECT_NE(entry.id, log.entries[1]->id);
  EXPECT_EQ(entry.flags, LOG_FLAG_NOVIEW);
  EXPECT_EQ(entry.priority, LOG_WARNING);
  EXPECT_EQ(entry.logClass, LOG_CLASS_DEVICE);
  EXPECT_EQ(entry.errorCode, -5);
  EXPECT_EQ(entry.text, text);
  EXPECT_TRUE(entry.time.IsValid());
  // The entry's time must lie between two readings of the clock around the calls, which holds
  // without knowing the exact value.
  EXPECT_GE(entry.time.count, before);
  EXPECT_LE(entry.time.count, after);
  EXPECT_EQ(log.ApplicationName(), "App");
  EXPECT_EQ(TPLog().ApplicationName(), "Unnamed Application");
}

TEST(TPLogEntryMaking, DebugPriorityAlwaysCarriesTheDebugFlag) {
  struct Case {
    int priority;
    uint32_t flags;
    uint32_t expected;
  };
  const Case cases[] = {
      {LOG_DEBUG, 0, LOG_FLAG_DEBUG},
      {LOG_DEBUG, LOG_FLAG_MSGBOX, LOG_FLAG_MSGBOX | LOG_FLAG_DEBUG},
      {LOG_INFO, 0, 0},  // only priority 7 gets it
  };
  for (const Case& c : cases) {
    CapturingLog log;
    log.Log(c.priority, LOG_CLASS_SYSTEM, 0, c.flags, "x");
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0]->flags, c.expected) << "priority " << c.priority;
  }
}

TEST_F(LogLines, FourFormsOfTheLine) {
  struct Case {
    bool withThread;
    int priority;
    int logClass;
    long code;
    std::string expectedEnd;  // after the time and, with the thread, before the thread part
  };
  const Case cases[] = {
      {false, LOG_ERROR, LOG_CLASS_NETWORK, 0, " [Error      ] [Network      ] disk full"},
      {false, LOG_WARNING, LOG_CLASS_DEVICE, -7, " [Warning    ] [Device       ] disk full (ErrorCode: -7)"},
      {true, LOG_INFO, LOG_CLASS_SYSTEM, 0, " [Info       ] [System       ] "},
      {true, LOG_EMERGENCY, LOG_CLASS_AUDIT, 42, " [Emergency  ] [Audit        ] "},
  };
  for (const Case& c : cases) {
    std::string expected = "05.03.24 14:07:09.123" + c.expectedEnd;
    // The thread part stands between the class and the text, so for these cases expectedEnd stops
    // before the text and the rest is added here. Of the cases with a thread only one has a code,
    // 42, hence the fixed ending; a code of 0 adds nothing.
    if (c.withThread) expected += ThreadPart() + "disk full" + (c.code ? " (ErrorCode: 42)" : "");
    EXPECT_EQ(Line(MakeEntry(c.priority, c.logClass, c.code, "disk full"), c.withThread), expected);
  }
}

TEST_F(LogLines, ColumnOfTheTextFollowsTimeStyleAndThreadPart) {
  char id[16];
  // snprintf returns the number of digits written, so the expected columns can be widened when
  // this thread's ID has more than four.
  const size_t idWidth = static_cast<size_t>(std::snprintf(id, sizeof id, "%4.4x", CurrentThreadId()));
  struct Case {
    int style;
    bool withThread;
    size_t column;  // with a 4-digit thread ID
  };
  // With milliseconds the time takes 21 characters, the priority with its blank and brackets 14,
  // the class with both its blanks 17: 52 in all. Microseconds add 3, and the thread part adds 30:
  // two brackets, 4 digits, a semicolon, 22 for the name and a blank.
  const Case cases[] = {{3, false, 52}, {4, false, 55}, {3, true, 82}, {4, true, 85}};
  for (const Case& c : cases) {
    LogTimeStyle.store(c.style);
    size_t column = 0;
    const std::string line = Line(MakeEntry(LOG_INFO, LOG_CLASS_USER, 0, "text"), c.withThread, &column);
    const size_t expected = c.column + (c.withThread ? idWidth - 4 : 0);
    EXPECT_EQ(column, expected) << "style " << c.style;
    EXPECT_EQ(line.substr(column), "text");
  }
  LogTimeStyle.store(TPUTCTime::StyleLocalUs);
  EXPECT_EQ(Line(MakeEntry(LOG_INFO, LOG_CLASS_USER, 0, "t"), false), "05.03.24 14:07:09.123456 [Info       ] [User         ] t");
}

// The names are padded by characters, not bytes: "Gerät" gets 8 blanks to reach 13 although its
// umlaut takes two bytes. French lines keep the English names, even though message box captions
// are translated into French.
TEST_F(LogLines, GermanNamesOnlyWithGerman) {
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  EXPECT_EQ(Line(MakeEntry(LOG_ERROR, LOG_CLASS_DEVICE, 0, "x"), false),
            "05.03.24 14:07:09.123 [Fehler     ] [Gerät        ] x");
  EXPECT_EQ(Line(MakeEntry(LOG_INFO, LOG_CLASS_CONFIG, 0, "x"), false),
            "05.03.24 14:07:09.123 [Information] [Konfiguration] x");
  GlobalTranslator().SetLanguage(LANGUAGE_FRENCH);
  EXPECT_EQ(Line(MakeEntry(LOG_ERROR, LOG_CLASS_NETWORK, 0, "x"), false),
            "05.03.24 14:07:09.123 [Error      ] [Network      ] x");
}

TEST_F(LogLines, OutOfRangeGivesAnEmptyLine) {
  // Priority and class must both lie in 0 to 7; each entry here breaks just one of the two bounds
  // by one.
  std::unique_ptr<TPLogEntry> cases[] = {MakeEntry(8, 0, 0, "x"), MakeEntry(-1, 0, 0, "x"),
                                         MakeEntry(0, 8, 0, "x"), MakeEntry(0, -1, 0, "x")};
  for (const std::unique_ptr<TPLogEntry>& entry : cases) {
    // Starts at a value the call must overwrite, since a refused entry has to report column 0.
    size_t column = 99;
    EXPECT_EQ(Line(entry, true, &column), "");
    EXPECT_EQ(column, 0u);
  }
  std::string line = "old";
  EXPECT_EQ(TPLog().FormatLine(nullptr, true, line), 0u);
  EXPECT_EQ(line, "");
}

// Nothing in a text can end the line or pass for a line end; line feeds stay for the
// continuation lines, bytes that are no UTF-8 are marked.
TEST_F(LogLines, ControlCharactersOfTheTextBecomeBlanks) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a\rb", "a b"},
      {"tab\there", "tab here"},
      {"bell\x07 esc\x1b[2K", "bell  esc [2K"},
      {"del\x7f", "del "},
      {"next line\xc2\x85x", "next line x"},          // U+0085
      {"separator\xe2\x80\xa8x", "separator x"},      // U+2028
      {"broken\xff\xc3", "broken\xef\xbf\xbd\xef\xbf\xbd"},
      {"keeps ä and €", "keeps ä and €"},
      {"keeps\nline feeds", "keeps\nline feeds"},
  };
  for (const Case& c : cases) {
    size_t column = 0;
    const std::string line = Line(MakeEntry(LOG_INFO, LOG_CLASS_USER, 0, c.text), false, &column);
    EXPECT_EQ(line.substr(column), c.expected) << c.text;
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A name over 22 characters whose first blank is among the first 17 keeps what stands before the
// blank, then "..", then as many of its last characters as fill up 22. With the blank at 17 that
// is 16 + 2 + 4. With a later blank or none, the first 22 characters are kept.
TEST(ThreadNameShortening, FitsTwentyTwoCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      // First blank at the 12th character: 11 characters, "..", the last 9.
      {"Abcdefghijk 0123456789abcdefghijkl", "Abcdefghijk..defghijkl"},
      // No blank among the first 17: cut.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ abc", "ABCDEFGHIJKLMNOPQRSTUV"},
      {"Abcdefghijklmnop qrstuvwxyz", "Abcdefghijklmnop..wxyz"},   // blank at 17: shortened
      {"Abcdefghijklmnopq rstuvwxyz", "Abcdefghijklmnopq rstu"},   // blank at 18: cut
      {" leading blank and more text", ".. blank and more text"},  // blank at 1: ".." and the last 20
      {"Exactly twenty-two chr", "Exactly twenty-two chr"},
      {"MainThread", "MainThread"},
      // Characters, not bytes: 12 two-byte letters, a blank at the 13th, then 18 more.
      {"Äöüßéèàçñøåæ 0123456789αβγδεζηθ", "Äöüßéèàçñøåæ..αβγδεζηθ"},
      {"Meßstellenüberwachung", "Meßstellenüberwachung"},  // 21 characters in 23 bytes: kept
      {Repeat("€", 24), Repeat("€", 22)},  // three-byte characters cut to 22
      {Repeat("𝄞", 23), Repeat("𝄞", 22)},  // four-byte ones too
      {"Überwachung über Kanäle und Gruppen", "Überwachung..d Gruppen"},  // blank at 12: the last 9
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenThreadName(c.name), c.expected) << c.name;
}

class LogMessageBoxes : public LogLines {
 protected:
  GuiTest::FakeGuiBridge bridge_;
};

TEST_F(LogMessageBoxes, IconByPriorityAndTranslatedCaption) {
  // Indexed by priority, from 0 to LOG_DEBUG; the last one shows a box without an icon.
  const TPMessageIcon icons[] = {TPMessageIcon::Error,   TPMessageIcon::Warning,     TPMessageIcon::Error,
                                 TPMessageIcon::Error,   TPMessageIcon::Warning,     TPMessageIcon::Information,
                                 TPMessageIcon::Information, TPMessageIcon::None};
  TPLog log(0, "Morvane");
  for (int priority = 0; priority <= LOG_DEBUG; ++priority) log.Log(priority, LOG_CLASS_USER, 0, LOG_FLAG_MSGBOX, "box");
  log.Log(LOG_ERROR, LOG_CLASS_USER, 0, 0, "no box");
  const std::vector<TPMessageBox> boxes = bridge_.Boxes();
  // Eight and not nine: the entry logged without LOG_FLAG_MSGBOX shows no box. Boxes 0 to 7
  // therefore match the priorities, and the two logged later are 8 and 9.
  ASSERT_EQ(boxes.size(), 8u);
  for (int priority = 0; priority <= LOG_DEBUG; ++priority) {
    EXPECT_EQ(boxes[priority].icon, icons[priority]) << "priority " << priority;
    EXPECT_EQ(boxes[priority].text, "box");
    EXPECT_FALSE(boxes[priority].yesNo);
  }
  EXPECT_EQ(boxes[3].caption, "Morvane Error");

  // The caption is put together when the box is shown, so the same log follows a change of
  // language from one entry to the next. The fixture's TearDown sets English again.
  GlobalTranslator().SetLanguage(LANGUAGE_FRENCH);
  log.Log(LOG_ERROR, LOG_CLASS_USER, 0, LOG_FLAG_MSGBOX, "box");
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  log.Log(LOG_ERROR, LOG_CLASS_USER, 0, LOG_FLAG_MSGBOX, "box");
  EXPECT_EQ(bridge_.Boxes()[8].caption, "Morvane Erreur");
  EXPECT_EQ(bridge_.Boxes()[9].caption, "Morvane Fehler");
}

// Without a bridge no one can answer: the box goes to stderr, and not to the log again,
// since it is a log entry already.
TEST_F(LogLines, BoxWithoutGuiGoesToStderrOnly) {
  TestSupport::ScopedRecordingLog global;
  TPLog log(0, "Morvane");
  testing::internal::CaptureStderr();
  log.Log(LOG_ERROR, LOG_CLASS_USER, 0, LOG_FLAG_MSGBOX, "cannot convert");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Morvane Error: cannot convert\n");
  EXPECT_TRUE(global.Take().empty());
}

}  // namespace
