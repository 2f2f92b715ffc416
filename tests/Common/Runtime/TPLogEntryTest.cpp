/*
 * Checks the global logging functions: what each one passes to the log that GlobalLog points to,
 * and that they do nothing when the pointer is null. The fixture points GlobalLog at a recording
 * log, the test calls the functions, and Take hands back the recorded entries for comparison. The
 * last test runs without the fixture, because it needs the pointer to be null at its start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "support/RecordingLog.h"

namespace {

using TestSupport::LogEntry;
using TestSupport::RecordingLog;

// GlobalLog holds a bare pointer to log_, so TearDown must clear it before the member is
// destroyed. The test without a log also relies on finding it null.
class LogEntryPoints : public ::testing::Test {
 protected:
  void SetUp() override { GlobalLog.store(&log_); }
  void TearDown() override { GlobalLog.store(nullptr); }
  RecordingLog log_;
};

TEST_F(LogEntryPoints, PrintfFormatsAndPassesEverythingOn) {
  LogPrintf(LOG_WARNING, LOG_CLASS_DEVICE, 42, LOG_FLAG_FLUSH, "%s=%d %5.2f", "x", 7, 1.5);
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  const LogEntry& e = entries[0];
  EXPECT_EQ(e.priority, LOG_WARNING);
  EXPECT_EQ(e.logClass, LOG_CLASS_DEVICE);
  EXPECT_EQ(e.errorCode, 42);
  EXPECT_EQ(e.flags, LOG_FLAG_FLUSH);
  // Two blanks: one stands in the format, the other pads "1.50" to the width of 5.
  EXPECT_EQ(e.text, "x=7  1.50");
}

TEST_F(LogEntryPoints, EmptyOrNullFormatLogsNothing) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "%s", "");  // an empty result is still an entry
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, nullptr);
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, std::string());
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "");
}

TEST_F(LogEntryPoints, StringIsLoggedLiterallyWithCodeZero) {
  LogString(LOG_INFO, LOG_CLASS_USER, "100% %s done", LOG_FLAG_NOVIEW);
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "100% %s done");
  EXPECT_EQ(entries[0].errorCode, 0);
  EXPECT_EQ(entries[0].flags, LOG_FLAG_NOVIEW);
}

TEST_F(LogEntryPoints, FormatAndErrorUseTheirFixedFields) {
  LogFormat(LOG_NOTICE, LOG_CLASS_CONFIG, 5, 0, std::string("%d-%s"), 3, "a");
  LogError("failed: %s", "disk");
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "3-a");
  EXPECT_EQ(entries[1].priority, LOG_ERROR);
  EXPECT_EQ(entries[1].logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(entries[1].errorCode, 0);
  EXPECT_EQ(entries[1].flags, LOG_FLAG_DEBUG);
  EXPECT_EQ(entries[1].text, "failed: disk");
}

TEST_F(LogEntryPoints, LongTextsAreNotCut) {
  const std::string part(5000, 'z');
  LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, 0, "<%s>", part.c_str());
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "<" + part + ">");
}

TEST(LogEntryPointsWithoutLog, DoNothing) {
  ASSERT_EQ(GlobalLog.load(), nullptr);
  // Nothing to observe but that none of them crashes or needs a log.
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "%d", 1);
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, "text", 0);
  LogError("x");
  // Set and taken away again before the next call: a function that kept the earlier pointer would
  // still write into this log.
  RecordingLog late;
  GlobalLog.store(&late);
  GlobalLog.store(nullptr);
  LogError("after");
  EXPECT_TRUE(late.Take().empty());
}

}  // namespace
