/*
 * Checks the text a database writes to its log when its command tickets are dumped: a header of
 * counts, then lines that show the waits, flags and steps of single tickets. The fixture registers
 * names for three step functions, records the log and hands back just the entries one dump made.
 * Tickets are created but their steps are not run, so the expected lines show them as they were
 * made. The last test takes the request and timer path instead of the direct call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;
using HDB::TPCommandStepTag;

constexpr int64_t kNoArgument = 0;
constexpr int kFrameType = 6;

// Steps shaped like a frame's load and a database's open; Stray is never registered.
struct DumpSteps {
  int Load(int, SPCommandTicket*, int64_t) { return 0; }
  int LoadDone(int, SPCommandTicket*, int64_t) { return 0; }
  int Open(int, SPCommandTicket*, int64_t) { return 0; }
  int Stray(int, SPCommandTicket*, int64_t) { return 0; }
};

// Writes a pointer the way the dump does, as 0x and sixteen zero-padded hex digits. The cast needs
// an unsigned long as wide as a pointer.
std::string Address(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016lx", reinterpret_cast<unsigned long>(object));
  return text;
}

class Dump : public testing::Test {
 protected:
  Dump() {
    // A step is printed under the name of the tag it is registered for, so Load shows up as
    // TPFileFrame::DoLoadFromFile.
    HDB::RegisterCommandStep<&DumpSteps::Load>(TPCommandStepTag::FileFrame_DoLoadFromFile);
    HDB::RegisterCommandStep<&DumpSteps::LoadDone>(TPCommandStepTag::FileFrame_DoLoadFromFileDone);
    HDB::RegisterCommandStep<&DumpSteps::Open>(TPCommandStepTag::HistoricalDataBase_DoOpen);
  }

  std::vector<TestSupport::LogEntry> DumpNow() {
    // Drops what was logged earlier, so that the entries returned come from this dump alone.
    log.Take();
    db.DumpCommands();
    return log.Take();
  }

  // Declared before db, so recording starts before the database is built and ends after it is
  // destroyed.
  TestSupport::ScopedRecordingLog log;
  TestDataBase db{1};
  DumpSteps steps;
};

TEST_F(Dump, WritesAHeaderAndOneLinePerTicket) {
  const int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  // The done step is passed before the IO step, though the dump prints IOFunc first. The two true
  // flags appear as IOAsync:1 and UnpackThread:1.
  db.CreateCommand(gate, 0, HDB::CommandStep<&DumpSteps::LoadDone>(&steps, kFrameType), &kNoArgument,
                   HDB::CommandStep<&DumpSteps::Load>(&steps, kFrameType), true, true);
  // With no waits and no IO step this ticket is ready at once: it is the one in Ready: 0001, and
  // its IOCalled is 1 from the start.
  db.CreateCommand(0, 0, HDB::CommandStep<&DumpSteps::Open>(&steps), &kNoArgument, {}, false, false,
                   HDB::CommandStep<&DumpSteps::Stray>(&steps));
  const std::string at = Address(&steps);
  const std::vector<std::string> expected = {
      "OpenId: 00000000, FlushId: 00000000, CurrentId: 00000000, CurrentIOId: 00000000, CurrentUnpackId: "
      "00000000, Commands: 0003, Completed: 0000, Ready: 0001, Read: 0000, IO: 0000, AsyncIO: 0000, Unpack: 0000",
      "Dump CmdId:00000001, Wait1:7fffffff,Wait2:00000000, WaitCount:0001, IOCalled:1,IOAsync:0,IOAsyncCalled:0, "
      "DoneCalled:1,UnpackThread:0, AbortCalled:0, IOFunc:None,DoneFunc:None,AbortFunc:None",
      "Dump CmdId:00000002, Wait1:00000001,Wait2:00000000, WaitCount:0000, IOCalled:0,IOAsync:1,IOAsyncCalled:0, "
      "DoneCalled:0,UnpackThread:1, AbortCalled:0, IOFunc:TPFileFrame::DoLoadFromFile Type: 6 " +
          at + ",DoneFunc:TPFileFrame::DoLoadFromFileDone Type: 6 " + at + ",AbortFunc:None",
      "Dump CmdId:00000003, Wait1:00000000,Wait2:00000000, WaitCount:0000, IOCalled:1,IOAsync:0,IOAsyncCalled:0, "
      "DoneCalled:0,UnpackThread:0, AbortCalled:0, IOFunc:None,DoneFunc:TPHistoricalDataBase::DoOpen " +
          at + ",AbortFunc:Unknown " + at,
  };
  const std::vector<TestSupport::LogEntry> lines = DumpNow();
  // Stops the test on a mismatch, since the loop below indexes expected by the line number.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_EQ(lines[i].priority, 7);
    EXPECT_EQ(lines[i].logClass, 2);
    EXPECT_EQ(lines[i].flags, 0x14u);
  }
}

TEST_F(Dump, FrameStepWithoutAFrameTypeShowsMinusOne) {
  EXPECT_EQ(HDB::GetCommandFunctionName(HDB::CommandStep<&DumpSteps::Load>(&steps)),
            "TPFileFrame::DoLoadFromFile Type: -1 " + Address(&steps));
  EXPECT_EQ(HDB::GetCommandFunctionName({}), "None");
}

TEST_F(Dump, EmptyDataBaseWritesOnlyTheHeader) {
  const std::vector<TestSupport::LogEntry> lines = DumpNow();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "OpenId: 00000000, FlushId: 00000000, CurrentId: 00000000, CurrentIOId: 00000000, CurrentUnpackId: "
            "00000000, Commands: 0000, Completed: 0000, Ready: 0000, Read: 0000, IO: 0000, AsyncIO: 0000, Unpack: "
            "0000");
}

// Whether the dump has the line of ticket `id`.
bool HasLine(const std::vector<TestSupport::LogEntry>& lines, int id) {
  char prefix[32];
  // The eight digits and the comma make the match exact: ticket 500 is looked up as "Dump
  // CmdId:000001f4,".
  std::snprintf(prefix, sizeof prefix, "Dump CmdId:%8.8x,", static_cast<unsigned>(id));
  for (const TestSupport::LogEntry& line : lines) {
    if (line.text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(Dump, AboveAThousandTicketsOnlyTheFirstAndLastFiveHundredAreWritten) {
  const int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  // The gate has ID 1 and the 999 waiters have IDs 2 to 1000.
  for (int i = 1; i < 1000; ++i) db.CreateCommand(gate, 0, {}, &kNoArgument);
  std::vector<TestSupport::LogEntry> lines = DumpNow();
  EXPECT_EQ(lines.size(), 1001u);  // exactly 1000 tickets: all of them

  // With 1001 tickets the dump keeps 1 to 500 and 502 to 1001, so only 501 is missing and the line
  // count stays at 1001.
  db.CreateCommand(gate, 0, {}, &kNoArgument);
  lines = DumpNow();
  EXPECT_EQ(lines.size(), 1001u);
  EXPECT_TRUE(HasLine(lines, 500));
  EXPECT_FALSE(HasLine(lines, 501));
  EXPECT_TRUE(HasLine(lines, 502));
  EXPECT_TRUE(HasLine(lines, 1001));
}

TEST_F(Dump, TwoRequestsBeforeATickGiveOneDump) {
  db.RequestDump();
  db.RequestCommandDump();
  log.Take();
  db.TimerEvent();
  // A second tick shows that the first one used up both requests.
  db.TimerEvent();
  size_t headers = 0;
  for (const TestSupport::LogEntry& line : log.Take()) headers += line.text.rfind("OpenId:", 0) == 0;
  EXPECT_EQ(headers, 1u);
}

}  // namespace
