// Frames on a database whose threads run: writes and loads through the IO and unpack
// workers while other threads read the frames' state and rewrite the file's signature, frames
// deleted while their tickets run, and a fatal write failure on the IO thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/FrameTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace FrameTest;
using EngineTest::WaitUntil;

constexpr int64_t kNoArgument = 0;

// A database whose thread runs for the scope, with a way to run code on that thread and to
// count tickets as they finish.
class RunningDataBase : public EngineTest::Running<> {
 public:
  RunningDataBase() {
    HDB::HDBDataBaseStartup();
    db.SetDataBasePath("/data/plant");
  }

  // Runs `body` as the done step of a ticket on the database thread and waits for it.
  void Run(std::function<void()> body) { EXPECT_TRUE(EngineTest::RunOnDataBaseThread(db, std::move(body))); }

  // Database thread: counts `ticket` as finished once it is done, with its result.
  void Await(int ticket) {
    db.CreateCommand(ticket, 0, HDB::CommandStep<&RunningDataBase::Finished>(this), &kNoArgument);
  }
  bool WaitForFinished(int count) {
    return WaitUntil([&] { return finished.load() >= count; });
  }

  std::atomic<int> finished{0};
  std::atomic<int> failed{0};

 private:
  int Finished(int previous, SPCommandTicket*, int64_t) {
    if (previous != 0) ++failed;
    ++finished;
    return 0;
  }
};

TEST(FileFrameThreads, FramesWrittenAndLoadedByTheWorkersWhileOthersLook) {
  constexpr int kFrames = 300;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  RunningDataBase running;
  std::vector<std::string> contents;
  std::mt19937 random(11);
  for (int i = 0; i < kFrames; ++i) contents.push_back(std::string(random() % 900, static_cast<char>('a' + i % 26)));

  auto file = std::make_unique<TPFileStream>(path, TPFileStreamOptions{.preallocate = true});
  TPFileStream& stream = *file;
  std::unique_ptr<HDB::TPHeaderFrame> header;
  std::vector<std::unique_ptr<TestFrame>> written;
  std::atomic<bool> stop{false};
  // Another thread rewrites the signature while frames are written.
  std::thread signer([&] {
    while (!stop) HDB::WriteFileSignature(stream, 21, true);
  });
  running.Run([&] {
    HDB::WriteFileSignature(stream, 21, false);
    header = std::make_unique<HDB::TPHeaderFrame>(&running.db, &stream);
    int wait = header->SaveToFile(0);
    for (int i = 0; i < kFrames; ++i) {
      written.push_back(std::make_unique<TestFrame>(&running.db, &stream, 1024));
      written.back()->SetContent(contents[i]);
      wait = written.back()->SaveToFile(wait);
    }
    running.Await(wait);
  });
  // The frames' published state, read while the IO thread writes.
  std::thread looker([&] {
    while (!stop) {
      for (const auto& frame : written) (void)(frame->GetPosition() + frame->IsWritten() + frame->GetCurrentSize());
    }
  });
  ASSERT_TRUE(running.WaitForFinished(1));
  stop = true;
  signer.join();
  looker.join();
  EXPECT_EQ(running.failed.load(), 0);

  std::vector<std::unique_ptr<TestFrame>> loaded;
  running.Run([&] {
    for (int i = 0; i < kFrames; ++i) {
      loaded.push_back(std::make_unique<TestFrame>(&running.db, &stream, written[i]->GetPosition()));
      if (i % 2 == 0) loaded.back()->SetUnpacking();
      running.Await(loaded.back()->LoadFromFile(0));
    }
  });
  ASSERT_TRUE(running.WaitForFinished(1 + kFrames));
  EXPECT_EQ(running.failed.load(), 0);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(loaded[i]->Content(), contents[i]) << i;
  running.Run([&] {
    loaded.clear();
    written.clear();
    header.reset();
  });
  running.Run([&] {});
  EXPECT_EQ(running.db.TicketCount(), 0u);
  file.reset();
  ExpectGoodHdbFile(path);
}

// Frames deleted on the database thread while their loads are queued or running: in each
// round the loads of the first frames have ended and those of the others wait behind a closed
// gate (their reading and decoding may run ahead of it), so that the deletion meets tickets in
// every state. Every ticket ends and none calls into a frame that is gone.
TEST(FileFrameThreads, FramesDeletedWhileTheirLoadsRun) {
  constexpr int kFrames = 200;
  constexpr int kRounds = 5;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  std::vector<int64_t> positions;
  {
    NewHdbFile file(path, nullptr);
    for (int i = 0; i < kFrames; ++i) {
      TestFrame frame(nullptr, file.stream.get(), 256);
      frame.SetContent(std::string(150, 'd'));
      frame.SaveToFile(0);
      positions.push_back(frame.GetPosition());
    }
    file.Close();
  }
  RunningDataBase running;
  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  for (int round = 0; round < kRounds; ++round) {
    const int ended = kFrames * round / kRounds;  // loads that end before the deletion
    std::vector<std::unique_ptr<TestFrame>> frames;
    int gate = 0;
    running.Run([&] {
      gate = running.db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
      for (int i = 0; i < kFrames; ++i) {
        frames.push_back(std::make_unique<TestFrame>(&running.db, &stream, positions[i]));
        frames.back()->SetUnpacking();
        frames.back()->LoadFromFile(i < ended ? 0 : gate);
      }
    });
    ASSERT_TRUE(WaitUntil([&] {
      for (int i = 0; i < ended; ++i) {
        if (!frames[i]->IsDecoded()) return false;
      }
      return true;
    })) << round;
    EXPECT_GT(running.db.TicketCount(), 1u) << round;  // loads wait behind the gate
    running.Run([&] { frames.clear(); });
    running.db.SetCommandDone(&gate);
  }
  EXPECT_TRUE(WaitUntil([&] {
    running.Run([] {});
    return running.db.TicketCount() == 0;
  }));
  EXPECT_EQ(running.db.State.load(), HDB::dsClosed);
}

std::atomic<int> retrySleeps{0};
void CountSleep(unsigned) { ++retrySleeps; }

// A write failing on the IO thread: the database reports once, goes fatal and drops what was
// queued behind the write.
TEST(FileFrameThreads, FatalWriteFailureOnTheIOThread) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  retrySleeps = 0;
  const HDB::TPRetrySleep saved = HDB::SetFrameRetrySleep(&CountSleep);
  TestSupport::ScopedRecordingLog log;
  {
    RunningDataBase running;
    FailingStream stream(path, TPFileStreamOptions{});
    HDB::WriteFileSignature(stream, 21, false);
    std::unique_ptr<HDB::TPHeaderFrame> header;
    std::vector<std::unique_ptr<TestFrame>> queued;
    stream.failingWrites = 1000;
    // The saves are all queued before the workers may take the header's write: a fatal error
    // drops what is queued, not what a running step queues after it.
    running.Run([&] {
      running.db.SuspendCommands();
      header = std::make_unique<HDB::TPHeaderFrame>(&running.db, &stream);
      int wait = header->SaveToFile(0);
      for (int i = 0; i < 20; ++i) {
        queued.push_back(std::make_unique<TestFrame>(&running.db, &stream));
        queued.back()->SetContent("queued");
        wait = queued.back()->SaveToFile(wait);
      }
      running.db.ResumeCommands();
    });
    // Tickets queued meanwhile would be dropped too: only look until the database is done.
    EXPECT_TRUE(WaitUntil([&] {
      return running.db.State.load() == HDB::dsFatalError && running.db.TicketCount() == 0;
    }));
    EXPECT_EQ(running.db.FrameStatistics.Stores.load(), 1u);
    EXPECT_EQ(retrySleeps.load(), 4);
    running.Run([&] {
      queued.clear();
      header.reset();
    });
  }
  HDB::SetFrameRetrySleep(saved);
  size_t reports = 0;
  for (const std::string& text : log.Texts()) reports += text.rfind("A fatal error has occured", 0) == 0;
  EXPECT_EQ(reports, 1u);
}

// The first pause between two tries of a failing write holds the IO step until `pauseUntil`
// holds; later pauses return at once.
std::atomic<bool> firstPause{false};
std::atomic<const std::function<bool()>*> pauseUntil{nullptr};
void HoldFirstPause(unsigned) {
  if (!firstPause.exchange(true)) WaitUntil(*pauseUntil.load());
}

// A frame deleted on the database thread while its write is retried: the deletion waits for
// the write step, whose last failure makes the database fatal and suspends the ticket work
// while the deleting step still waits. The fatal error, the deletion and the stop all end.
TEST(FileFrameThreads, FrameDeletedWhileItsWriteIsRetriedLetsTheFatalErrorAndTheStopEnd) {
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  EngineTest::TestDataBase db(1);
  HDB::HDBDataBaseStartup();
  db.SetDataBasePath("/data/plant");
  db.Resume();
  EngineTest::ExitIfHung([&] { return db.Initialized.load(); }, "start of the database");
  FailingStream stream(dir.Path("plant.hds"), TPFileStreamOptions{});
  HDB::WriteFileSignature(stream, 21, false);
  auto frame = std::make_unique<TestFrame>(&db, &stream);
  frame->SetContent("never written");
  stream.failingWrites = HDB::kFrameWriteTries;
  std::atomic<int> store{0};
  // Until the deletion has ended the store ticket.
  const std::function<bool()> storeEnded = [&] {
    const int id = store.load();
    if (id == 0) return false;
    const auto ticket = db.Ticket(id);
    return !ticket || ticket->DoneCalled;
  };
  firstPause = false;
  pauseUntil = &storeEnded;
  const HDB::TPRetrySleep saved = HDB::SetFrameRetrySleep(&HoldFirstPause);

  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] { store = frame->SaveToFile(0); }));
  EngineTest::ExitIfHung([&] { return firstPause.load(); }, "the first retry of the write");
  EngineTest::ThreadWork deletion{[&] { frame.reset(); }};
  db.CreateCommand(0, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&deletion), &kNoArgument);
  EngineTest::ExitIfHung([&] { return deletion.done.load() && db.State.load() == HDB::dsFatalError; },
                         "the deletion of the frame and the fatal error");
  db.Stop();
  EngineTest::ExitIfHung([&] { return !db.Initialized.load(); }, "the stop of the database");
  db.WaitFor();
  HDB::SetFrameRetrySleep(saved);

  EXPECT_EQ(stream.failingWrites.load(), 0);
  EXPECT_EQ(db.FrameStatistics.Retries.load(), static_cast<uint32_t>(HDB::kFrameWriteTries));
  EXPECT_EQ(db.FrameStatistics.StoreFails.load(), 1u);
  EXPECT_TRUE(db.AllTablesEmpty());
  size_t reports = 0;
  for (const std::string& text : log.Texts()) reports += text.rfind("A fatal error has occured", 0) == 0;
  EXPECT_EQ(reports, 1u);
}

}  // namespace
