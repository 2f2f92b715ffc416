#pragma once
// The log the program runs with: every entry's lines go to a log file that rotates at a size
// limit and are queued for the log window's view, which a feeder thread fills on the GUI
// thread. Log file layout: docs/log-file.md.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPMsgThread.h"
#include "Platform/GuiBridge.h"

// Log lines, oldest first, with nodes from the block memory manager.
using TPLogStringList = std::list<std::string, Common::TPMemManagerAllocator<std::string>>;

class TPLogViewLink;

// Moves queued lines into the log view in batches: it hands each batch to the GUI thread and
// takes the next one only when that batch is in the view, so it never waits for the GUI and
// ends as soon as it is asked to. Owned by its TPMemoLog. Lock order: the log's "Log" before
// this thread's lock, which stays "Unnamed".
class TPMemoLogThread : public TPMsgThread {
 public:
  // The most lines a batch carries and the view shows.
  static constexpr size_t kMaxViewLines = 1000;
  // When the view would grow past kMaxViewLines, it is cut to this many before a batch goes in.
  static constexpr size_t kTrimmedViewLines = 950;

  explicit TPMemoLogThread(std::shared_ptr<TPLogViewLink> link);
  ~TPMemoLogThread() override;

  // Any thread: queues the lines, keeping only the newest kMaxViewLines, and wakes the thread.
  void Queue(const std::vector<std::string>& lines);

  // GUI thread: puts the batch into the view, newest line on top, the view never holding more
  // than kMaxViewLines; empties the batch.
  static void DoOutput(TPLogView& view, TPLogStringList& batch);

 protected:
  bool ExecuteOnWakeUp() override;

 private:
  TPCriticalSection lock_;
  TPLogStringList pending_;  // guarded by lock_
  const std::shared_ptr<TPLogViewLink> link_;
};

// The log files are the name in the folder followed by ".000.log" (current), ".001.log" and
// so on, LogFileCount of them. Any thread may log; the lock "Log" serialises formatting,
// file writes and rotation, and comes before the thread-registry lock (lines name their
// thread). Construction, CloseLogForm and destruction: the owner's thread, while no other
// thread logs into this log.
class TPMemoLog : public TPLog {
 public:
  static constexpr int64_t kSingleFileLimit = 2'000'000'000;  // the limit when only one file is kept

  // An empty name: no file. The view comes from the GUI bridge (none without a GUI); the
  // feeder exists only with a view and without noThread. `folder` empty: the log folder.
  TPMemoLog(uint64_t sourceID, const std::string& name, bool embed, TPWindowHandle parent, bool noThread,
            int64_t maxFileSize, const std::string& folder = {});
  ~TPMemoLog() override;

  // Stops the feeder and removes the view; later entries go to the file only.
  void CloseLogForm();

  // Log file `number` ("%s.%3.3d.log"); empty without a name.
  std::string FileName(int number) const;

  // Why the log has no current file (the reason its open gave); empty while it has one, and
  // for a log without a name. Any thread.
  std::string FileProblem() const;

 protected:
  void Output(TPLogEntry* entry) override;

 private:
  void WriteEntry(const TPLogEntry& entry);
  void OpenCurrentFile();
  void CloseFile();
  bool FileIsFull() const;
  void Rotate();

  mutable TPCriticalSection lock_;
  std::string baseName_;                    // folder and name; empty without a name
  int file_ = -1;                           // guarded by lock_
  std::string fileProblem_;                 // guarded by lock_
  int64_t fileSize_ = 0;                    // guarded by lock_
  TPThreadPtr<TPMemoLogThread> feeder_;     // guarded by lock_
  std::shared_ptr<TPLogViewLink> viewLink_; // guarded by lock_
  std::unique_ptr<TPLogView> view_;         // the owner's thread
  const int64_t maxFileSize_;
  const bool withThread_ = true;
};
