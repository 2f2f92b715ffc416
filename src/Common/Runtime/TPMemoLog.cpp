#include "Common/Runtime/TPMemoLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Platform/FatalSignal.h"
#include "Platform/FileSystem.h"

// What the feeder and its batches on the GUI thread share. `lock_` ("LogView") guards the
// view (null once the log has let go of it) and the feeder to wake, and is held while a batch
// goes into the view; the feeder never takes it, so it never waits for the GUI thread. Lock
// order: "LogView" before the feeder's mailbox; "Log" is never held while waiting for it.
class TPLogViewLink {
 public:
  explicit TPLogViewLink(TPLogView* view) : view_(view) { lock_.SetName("LogView"); }

  void SetFeeder(TPMemoLogThread* feeder) {
    TPLockHolder hold(lock_);
    feeder_ = feeder;
  }

  // Feeder: true when no batch is on its way; the caller's batch then is.
  bool StartBatch() { return !batchOnItsWay_.exchange(true, std::memory_order_acq_rel); }
  void CancelBatch() { batchOnItsWay_.store(false, std::memory_order_release); }

  // GUI thread: puts the batch into the view and wakes the feeder for the next one.
  void Deliver(TPLogStringList& batch) {
    TPLockHolder hold(lock_);
    if (view_) GuardCall("TPMemoLogThread::DoOutput", [&] { TPMemoLogThread::DoOutput(*view_, batch); });
    CancelBatch();
    if (feeder_) feeder_->WakeUp();
  }

  // Forgets the view and the feeder, after a batch that is going into the view.
  void Detach() {
    TPLockHolder hold(lock_);
    view_ = nullptr;
    feeder_ = nullptr;
  }

 private:
  TPCriticalSection lock_;
  TPLogView* view_;                    // guarded by lock_
  TPMemoLogThread* feeder_ = nullptr;  // guarded by lock_
  std::atomic<bool> batchOnItsWay_{false};
};

namespace {

constexpr const char* kLineEnd = "\r\n";

// Fatal reports go to one descriptor, reserved once per process, published once and never
// closed: publishing a log file's own descriptor, which rotation closes, could send a report
// into whatever file gets that number next. Each new log file is made the reserved
// descriptor's file instead. `faultLock` guards both variables.
std::mutex faultLock;
int faultDescriptor = -1;
const TPMemoLog* faultOwner = nullptr;  // the log whose file the descriptor is

void PointFaultReportAt(const TPMemoLog* owner, int handle) {
  const std::lock_guard hold(faultLock);
  if (faultDescriptor < 0) {
    faultDescriptor = Platform::OpenNullFile();
    if (faultDescriptor < 0) return;
    PlatformSetFaultReportDescriptor(faultDescriptor);
  }
  if (Platform::RedirectHandle(handle, faultDescriptor)) faultOwner = owner;
}

// Points the descriptor at the null device when it is the owner's file, which also lets go
// of that file's lock.
void ReleaseFaultReport(const TPMemoLog* owner) {
  const std::lock_guard hold(faultLock);
  if (faultOwner != owner) return;
  faultOwner = nullptr;
  const int null = Platform::OpenNullFile();
  if (null < 0) return;
  Platform::RedirectHandle(null, faultDescriptor);
  Platform::CloseFile(null);
}

// The lines of a formatted entry: the line up to the first line feed, then each further
// piece behind `column` blanks, so that it lines up with the text; the empty piece after a
// final line feed is dropped.
std::vector<std::string> SplitLines(const std::string& line, size_t column) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find('\n', start);
    const bool last = end == std::string::npos;
    const size_t length = last ? std::string::npos : end - start;
    if (lines.empty()) {
      lines.push_back(line.substr(start, length));
    } else if (!last || start < line.size()) {
      lines.push_back(std::string(column, ' ') + line.substr(start, length));
    }
    if (last) return lines;
    start = end + 1;
  }
}

// Why the log file at `path` did not open with `error`: another run's lock, a missing folder
// whose nearest existing parent the user may not write (not the file's "No such file"), or the
// system's reason. Looks only; the log makes no folder.
std::string LogOpenFailure(const std::string& path, int error) {
  if (error == EWOULDBLOCK) return "it is in use by another run of the program";
  const std::string folder = Platform::FolderOf(path);
  if (error == ENOENT && !Platform::FolderExists(folder)) {
    std::string parent = Platform::FolderOf(folder);
    while (parent != "/" && parent != "." && !Platform::FolderExists(parent)) parent = Platform::FolderOf(parent);
    if (Platform::FolderExists(parent) && !Platform::IsFolderWritable(parent)) {
      return "its folder " + folder + " cannot be made: " + Platform::SystemErrorText(EACCES);
    }
  }
  return Platform::SystemErrorText(error);
}

std::string FolderPrefix(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

// Begins an update of the view and ends it however the scope is left.
class TPViewUpdate {
 public:
  explicit TPViewUpdate(TPLogView& view) : view_(view) { view_.BeginUpdate(); }
  ~TPViewUpdate() { view_.EndUpdate(); }
  TPViewUpdate(const TPViewUpdate&) = delete;
  TPViewUpdate& operator=(const TPViewUpdate&) = delete;

 private:
  TPLogView& view_;
};

}  // namespace

TPMemoLogThread::TPMemoLogThread(std::shared_ptr<TPLogViewLink> link) : link_(std::move(link)) {
  SetName("MemoLogThread");
}

TPMemoLogThread::~TPMemoLogThread() { EndAndWait(); }

void TPMemoLogThread::Queue(const std::vector<std::string>& lines) {
  {
    TPLockHolder hold(lock_);
    pending_.insert(pending_.end(), lines.begin(), lines.end());
    // A batch keeps only its newest lines anyway.
    while (pending_.size() > kMaxViewLines) pending_.pop_front();
  }
  WakeUp();
}

bool TPMemoLogThread::ExecuteOnWakeUp() {
  if (!link_->StartBatch()) return false;  // the batch on its way wakes the thread when it is in
  try {
    auto batch = std::make_shared<TPLogStringList>();
    {
      TPLockHolder hold(lock_);
      batch->splice(batch->end(), pending_);
    }
    std::shared_ptr<TPLogViewLink> link = link_;
    if (batch->empty() || !GetGuiBridge().PostToGuiThread([link, batch] { link->Deliver(*batch); })) {
      link_->CancelBatch();
    }
  } catch (...) {
    link_->CancelBatch();
    throw;
  }
  return false;
}

void TPMemoLogThread::DoOutput(TPLogView& view, TPLogStringList& batch) {
  const TPViewUpdate update(view);
  const size_t count = batch.size();
  const size_t shown = view.LineCount();
  if (count >= kMaxViewLines) {
    view.Clear();
  } else if (shown > kMaxViewLines - count) {
    view.DeleteLastLines(std::min(shown + count - kTrimmedViewLines, shown));
  }
  if (view.LineCount() == 0) {
    for (auto line = batch.rbegin(); line != batch.rend(); ++line) view.AppendLine(*line);
  } else {
    for (const std::string& line : batch) view.InsertFirstLine(line);
  }
  batch.clear();
}

TPMemoLog::TPMemoLog(uint64_t sourceID, const std::string& name, bool embed, TPWindowHandle parent,
                     bool noThread, int64_t maxFileSize, const std::string& folder)
    : TPLog(sourceID, name), maxFileSize_(maxFileSize) {
  lock_.SetName("Log");
  view_ = GetGuiBridge().CreateLogView(parent, embed);
  if (!name.empty()) {
    baseName_ = FolderPrefix(folder.empty() ? ProgramFolders().log : folder) + name;
    OpenCurrentFile();
  }
  if (!view_ || noThread) return;
  viewLink_ = std::make_shared<TPLogViewLink>(view_.get());
  feeder_.reset(new TPMemoLogThread(viewLink_));
  viewLink_->SetFeeder(feeder_.get());
  feeder_->Resume();
}

TPMemoLog::~TPMemoLog() {
  GuardCall("TPMemoLog::~TPMemoLog", [this] {
    CloseLogForm();
    TPLockHolder hold(lock_);
    ReleaseFaultReport(this);
    if (file_ >= 0) CloseFile();
  });
}

void TPMemoLog::CloseLogForm() {
  GuardCall("TPMemoLog::CloseLogForm", [this] {
    TPThreadPtr<TPMemoLogThread> feeder;
    std::shared_ptr<TPLogViewLink> link;
    {
      TPLockHolder hold(lock_);
      feeder = std::move(feeder_);
      link = std::move(viewLink_);
    }
    if (link) link->Detach();
    feeder.reset();  // the feeder never waits for the GUI, so it ends at once
    view_.reset();
  });
}

std::string TPMemoLog::FileName(int number) const {
  if (baseName_.empty()) return {};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%3.3d.log", number);
  return baseName_ + suffix;
}

void TPMemoLog::Output(TPLogEntry* entry) {
  try {
    TPLockHolder hold(lock_);
    WriteEntry(*entry);
  } catch (...) {
    // Reporting would log into this log again; the entry is lost for the file.
  }
  TPLog::Output(entry);
}

void TPMemoLog::WriteEntry(const TPLogEntry& entry) {
  std::string line;
  const size_t column = FormatLine(&entry, withThread_, line);
  if (line.empty()) return;  // a priority or class out of range: no line to write
  const std::vector<std::string> lines = SplitLines(line, column);
  if (file_ >= 0) {
    // One write per entry, so that its lines stay together.
    std::string out;
    for (const std::string& piece : lines) out.append(piece).append(kLineEnd);
    // Only what reached the file counts: a failed write never lowers the count, so the
    // rotation still follows the file's size.
    const int64_t written = Platform::WriteFile(file_, out.data(), static_cast<int64_t>(out.size()));
    if (written > 0) fileSize_ += written;
  }
  if (feeder_ && !(entry.flags & LOG_FLAG_NOVIEW)) feeder_->Queue(lines);
  if (file_ < 0) return;
  if (entry.flags & LOG_FLAG_FLUSH) Platform::FlushFile(file_);
  if (FileIsFull()) Rotate();
}

void TPMemoLog::OpenCurrentFile() {
  const std::string path = FileName(0);
  Platform::TPFileOpen how;
  how.write = true;
  how.append = true;
  how.lock = Platform::TPFileLock::Exclusive;
  // A FIFO or device in the file's place is refused at once: the log never waits on it.
  how.regularOnly = how.followLinks = true;
  file_ = Platform::OpenFile(path, how);
  if (file_ < 0) {
    const int error = errno;
    // Not to the log: it has no file to take it.
    if (!OwnFileNotRegular("log file", path)) {
      std::fprintf(stderr, "Cannot open the log file %s (%s)\n", path.c_str(), LogOpenFailure(path, error).c_str());
    }
    return;
  }
  fileSize_ = std::max<int64_t>(Platform::SeekFile(file_, 0, 2), 0);
  PointFaultReportAt(this, file_);
}

void TPMemoLog::CloseFile() {
  Platform::FlushFile(file_);
  Platform::CloseFile(file_);
  file_ = -1;
}

bool TPMemoLog::FileIsFull() const {
  if (LogFileCount.load(std::memory_order_relaxed) > 1) return fileSize_ > maxFileSize_;
  return fileSize_ > kSingleFileLimit;
}

// The entry that crossed the limit is the last one of the file that becomes number 1.
void TPMemoLog::Rotate() {
  CloseFile();
  // The fault descriptor shares the old file's lock, which would keep the file from being
  // opened again when it cannot be renamed.
  ReleaseFaultReport(this);
  const int count = LogFileCount.load(std::memory_order_relaxed);
  const std::string oldest = FileName(std::max(count - 1, 0));
  if (!Platform::FileExists(oldest) || Platform::RemoveFile(oldest)) {
    for (int number = count - 2; number >= 0; --number) {
      const std::string from = FileName(number);
      if (Platform::FileExists(from) && !Platform::RenameNoReplace(from, FileName(number + 1))) break;
    }
  }
  OpenCurrentFile();
}
