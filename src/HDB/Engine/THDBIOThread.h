#pragma once
// The IO worker of a database: runs the IO steps of its tickets one at a time, always on this
// thread, and hands each ticket on to the unpack worker or the database thread. Between the
// steps it copies the database files that the database hands over into the backup folder. The
// database builds it in its Initialization, starts it and waits until Running; it stops it
// with Stop, waits until Running is false and deletes it.
//
// A backup copy is written into a new, uniquely named file in the backup folder, put on the
// disk and renamed over the previous copy, so that a copy that fails or is interrupted leaves
// the previous one as it was; the copy is read-only and carries the source's modification
// time. A source that changes while it is copied is copied again, a few times at most. Each
// call of DoBackup moves one buffer, so that the copy takes turns with the IO steps.
// Threads: DoBackup and the hooks run on the IO thread; AddBackupList, Stop and the failure
// flags any thread. The lock "DataBaseIOThread" guards the queued files and failure-seen.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "Common/Runtime/TPCriticalSection.h"
#include "HDB/Engine/THDBWorkerThread.h"
#include "Platform/FileSystem.h"

namespace Common {
class TPMemoryStream;
}

namespace HDB {

// Paths of backup copies (the backup folder and a file name), of which only the file name
// counts; ordered byte-wise, without duplicates.
using BackupFileSet = std::set<std::string>;

class TPDataBaseIOThread : public TPDataBaseWorkerThread {
 public:
  // The copy buffer: 64 KiB in a small address space, else 512 KiB.
  static constexpr int64_t kCopyBufferSize = sizeof(void*) < 8 ? 65536 : 524288;
  // Failed attempts in a row to open a file's source and copy, the last of which gives it up.
  static constexpr int kOpenAttempts = 12;
  // How often a copy starts again because its source changed meanwhile before it fails.
  static constexpr int kMaxCopyRepeats = 3;
  // How long a copy in progress may go on after Stop.
  static constexpr std::chrono::milliseconds kStopGrace{2000};

  explicit TPDataBaseIOThread(TPHistoricalDataBase* owner);
  ~TPDataBaseIOThread() override;

  // The database thread: queues copies of the files the entries name, empties `files` and
  // wakes the thread; a new backup run begins.
  void AddBackupList(BackupFileSet& files);
  // The IO thread: takes the next queued file, opens it, copies one buffer or finishes the
  // copy, as far as each is due; true when the next call can follow at once.
  bool DoBackup();
  // A copy failed in the current backup run; a failure is still shown (until a run without
  // failure ends). Any thread.
  bool BackupFailureSeen() const { return failureSeen_.load(); }
  bool BackupFailureReported() const { return failureReported_.load(); }

  // Any thread: no new copy starts; a copy in progress goes on until it ends or the stop
  // grace has passed. Then the thread is asked to end.
  void Stop() override;
  // Tests: the time a copy in progress may take after Stop.
  void SetStopGrace(std::chrono::milliseconds grace) { stopGraceMs_ = grace.count(); }

 protected:
  // Above normal, below normal for a low-priority database.
  int Priority(bool lowPriority) const override;
  // One IO step, then the backup work; true when either has more to do.
  bool ExecuteOnWakeUp() override;
  // The quit message ends the loop unless a copy is open.
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override;
  // Removes the new file of an interrupted copy, with "AbortFileBackup".
  void Finalization() override;
  // Writes copied bytes into the new copy: the bytes written, fewer (with errno) on failure.
  virtual int64_t WriteCopy(int handle, int64_t offset, const void* data, int64_t count);

 private:
  // What one call of DoBackup comes to.
  struct SPBackupStep {
    bool result = false;  // call again at once
    bool failed = false;  // a copy was given up
  };

  bool RunIOStep();
  bool BackupQueued();
  void EndBackupRun();
  void TakeNextFile(const std::string& folder);
  // Without a backup folder the current file is dropped; no failure.
  void DropForEmptyFolder();
  void OpenFiles(const std::string& folder, SPBackupStep& step);
  // Opens the source and creates the new copy at the source's size; errno tells a failure.
  bool OpenSourceAndCopy(const std::string& folder, const std::string& sourcePath);
  void CopyBuffer(SPBackupStep& step);
  void FinishFile(SPBackupStep& step);
  // When the source changed since the copy began: the copy starts again, or fails after
  // kMaxCopyRepeats; true then.
  bool RestartIfSourceChanged(SPBackupStep& step);
  void FailFile(const std::string& reason, SPBackupStep& step);
  void NoteFailure();
  // Closes the source and the new copy and removes the new copy.
  void DropCopy();
  bool CopyOpen() const { return source_ >= 0; }

  TPCriticalSection lock_;
  BackupFileSet backupFiles_;               // guarded by lock_
  std::atomic<bool> failureSeen_{false};    // written under lock_
  std::atomic<bool> failureReported_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<int64_t> stopDeadline_{0};  // steady clock, ns; set before stopRequested_
  std::atomic<int64_t> stopGraceMs_{kStopGrace.count()};

  // The IO thread only.
  std::string currentFile_;  // the file being copied; empty: none
  std::string destinationPath_;
  std::string copyPath_;  // the new copy until it is renamed
  int source_ = -1;
  int copy_ = -1;
  std::unique_ptr<Common::TPMemoryStream> copyBuffer_;  // from the first file to the end of a run
  Platform::TPFileStatus sourceStatus_;
  int64_t bytesCopied_ = 0;
  int openAttempts_ = 0;
  int copyRepeats_ = 0;
};

}  // namespace HDB
