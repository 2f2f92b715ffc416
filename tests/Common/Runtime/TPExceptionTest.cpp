/*
 * Checks GuardCall, which runs a callable and passes its result through, or turns whatever it
 * throws into one report and returns the failure value given by the caller. The fixture points
 * GlobalLog at a recorder, and the tests take the entries from it after the call. A TPException
 * yields a long report with address, module and call list; other exceptions yield only the head
 * and the error text. With no log set, the report goes to standard error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "support/RecordingLog.h"

namespace {

using TestSupport::LogEntry;

class GuardedFunction : public ::testing::Test {
 protected:
  // GlobalLog refers to a member of the fixture, so TearDown must clear it before that member is
  // destroyed. The test without a log also relies on finding null there.
  void SetUp() override { GlobalLog.store(&log_); }
  void TearDown() override { GlobalLog.store(nullptr); }

  // The head every report starts with, for a guard at `line` of this file.
  static std::string Head(const char* function, int line) {
    // The reported line is that of the GuardCall itself. Tests therefore take __LINE__ + 1
    // directly above the call, and nothing may be inserted between the two.
    return std::string("Exception in File: ") + __FILE__ + ", Func: " + function +
           ", Line: " + std::to_string(line) + "\nError: ";
  }

  TestSupport::RecordingLog log_;
};

// Must stay a real function with its own address, since the test compares the reported address
// with its start. The line break in the text checks the indentation.
[[gnu::noinline]] int FailingWrite() { throw TPException("Disk full\r\nretry later"); }

// The cast matches the ll in the formats, whatever type uint64_t is on the platform.
std::string Hex16(uint64_t value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
  return text;
}

TEST_F(GuardedFunction, OwnExceptionsGiveTheLongFormAndTheFailureResult) {
  const int line = __LINE__ + 1;
  const int result = GuardCall("TPStore::Write", -1, [] { return FailingWrite(); });
  EXPECT_EQ(result, -1);
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  const LogEntry& entry = entries[0];
  EXPECT_EQ(entry.priority, LOG_EMERGENCY);
  EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(entry.errorCode, 0);
  EXPECT_EQ(entry.flags, LOG_FLAG_FLUSH | LOG_FLAG_DEBUG);

  // The CR is dropped and following lines are indented by seven spaces, the width of "Error: ".
  const std::string head =
      Head("TPStore::Write", line) + "Disk full\n       retry later\n       ExceptionAddress: 0x";
  ASSERT_EQ(entry.text.compare(0, head.size(), head), 0) << entry.text;
  const uint64_t address = std::stoull(entry.text.substr(head.size(), 16), nullptr, 16);
  const uint64_t thrower = reinterpret_cast<uintptr_t>(&FailingWrite);
  // The address lies inside the function, after its first byte. The limit of 256 bytes holds only
  // while FailingWrite stays small.
  EXPECT_GT(address, thrower);  // the code that made the exception
  EXPECT_LT(address, thrower + 256);
  // The same address appears in upper-case hex in the head and in lower case in the call list.
  EXPECT_EQ(entry.text.substr(head.size(), 16), Hex16(address, "%016llX"));
  EXPECT_NE(entry.text.find(" (Module test_common @ "), std::string::npos) << entry.text;
  EXPECT_NE(entry.text.find("\nCall.: " + Hex16(address, "%016llx") + ", "), std::string::npos) << entry.text;
  EXPECT_EQ(entry.text.find("Reg.:"), std::string::npos);
}

TEST_F(GuardedFunction, OtherExceptionsGiveTheShortForm) {
  struct Case {
    void (*thrower)();
    const char* error;
    const char* why;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("A\r\nB\r\n\r\n"); }, "A\n       B",
       "description indented, trailing blanks trimmed"},
      {[] { throw 42; }, "Unknown Exception 0x00000000.", "no std::exception: unknown with code 0"},
      {[] { throw std::string("text"); }, "Unknown Exception 0x00000000.",
       "a string is no std::exception either"},
  };
  for (const Case& c : cases) {
    const int line = __LINE__ + 1;
    // The failure value is false and the callable would return true, so a false result shows that
    // the throw was caught.
    const bool result = GuardCall("TPXMLNode::GetChild", false, [&] {
      c.thrower();
      return true;
    });
    EXPECT_FALSE(result) << c.why;
    const std::vector<LogEntry> entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u) << c.why;
    // Comparing the whole text also proves that no address or call list follows the error.
    EXPECT_EQ(entries[0].text, Head("TPXMLNode::GetChild", line) + c.error) << c.why;
  }
}

TEST_F(GuardedFunction, ResultsPassThroughWhenNothingIsThrown) {
  int counter = 0;
  EXPECT_EQ(GuardCall("TPCounter::Next", -1, [&] { return ++counter; }), 1);
  int value = 5;
  // The cast gives the failure value the same pointer type as the result of the callable.
  EXPECT_EQ(GuardCall("TPCounter::Find", static_cast<int*>(nullptr), [&] { return &value; }), &value);
  GuardCall("TPCounter::Touch", [&] { ++counter; });
  EXPECT_EQ(counter, 2);
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(GuardedFunction, FunctionsWithoutResultRunOn) {
  const int line = __LINE__ + 1;
  // A callable without a result needs no failure value; execution simply continues after the
  // report.
  GuardCall("TPMemoLog::CloseLogForm", [] { throw std::logic_error("closed twice"); });
  const std::vector<LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, Head("TPMemoLog::CloseLogForm", line) + "closed twice");
}

TEST(GuardedFunctionWithoutLog, ReportsToStandardError) {
  ASSERT_EQ(GlobalLog.load(), nullptr);
  testing::internal::CaptureStderr();
  const auto failing = []() -> double { throw std::out_of_range("no value"); };
  const int line = __LINE__ + 1;
  const double result = GuardCall("TPValue::AsDouble", -1.0, failing);
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1.0);
  // On standard error the report ends with a line break, which the logged text does not have.
  EXPECT_EQ(output, std::string("Exception in File: ") + __FILE__ +
                        ", Func: TPValue::AsDouble, Line: " + std::to_string(line) + "\nError: no value\n");
}

}  // namespace
