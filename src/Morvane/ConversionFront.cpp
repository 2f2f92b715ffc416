// The console front of a headless run.
#include "Morvane/ConversionFront.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Text/StringUtils.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/OsThread.h"

namespace Morvane {

namespace {

// Shows a run's progress on a file descriptor, mixes log lines into it and answers dialogs without
// asking. SetProgress records the last position and label, and EchoLogLine uses them to redraw the
// progress line it had to overwrite. Both, and Finish, hold lock_ while they write and change this
// state; Write itself takes no lock and relies on them. On a terminal the progress line stays open
// until Finish, which the destructor also calls.
constexpr int kDefaultWidth = 80;
constexpr const char* kClearToEnd = "\x1b[K";

// In UTF-8 each byte after the first of a character has the top bits 10.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offsets of the characters of a UTF-8 text, and its end.
std::vector<size_t> CharacterStarts(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsContinuation(text[i])) starts.push_back(i);
  }
  // The end is added so that the count is size minus one and each character has an end: a two-byte
  // letter after "a" gives 0, 1, 3.
  starts.push_back(text.size());
  return starts;
}

std::string ProgressLine(int position, const std::string& label) {
  return std::to_string(position) + " % " + EscapeControls(label, "\t");
}

void LogDefaultAnswer(const char* dialog, const std::string& answer) {
  LogFormat(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kDialogDefault), dialog, answer.c_str());
}

}  // namespace

std::string ElideMiddle(const std::string& text, size_t width) {
  const std::vector<size_t> starts = CharacterStarts(text);
  const size_t count = starts.size() - 1;
  if (count <= width) return text;
  if (width <= 3) return std::string(width, '.');
  // The head gets the odd character: width 10 leaves 7, so 4 and 3, and "measurement" becomes
  // "meas...ent".
  const size_t head = (width - 3 + 1) / 2;
  const size_t tail = width - 3 - head;
  // Cutting at character starts never splits a UTF-8 sequence. At width 4 the tail is 0, and the
  // index then reaches the added end entry.
  return text.substr(0, starts[head]) + "..." + text.substr(starts[count - tail]);
}

TPConsoleFront::TPConsoleFront(int fd, int width) : fd_(fd), terminal_(isatty(fd) == 1), width_(width) {
  if (width_ <= 0) {
    winsize size{};
    // Measured once, here; 80 applies when there is no terminal or it reports no width.
    width_ = (terminal_ && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) ? size.ws_col : kDefaultWidth;
  }
}

TPConsoleFront::~TPConsoleFront() { Finish(); }

// Loops because write may take only part of the bytes. The caller must hold lock_.
void TPConsoleFront::Write(const std::string& bytes) {
  size_t written = 0;
  while (!broken_ && written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    // A signal came before any byte was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking pipe loses the rest of this text only.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A reader that has gone (EPIPE), a full disk or a closed handle: the run goes on without.
    if (n <= 0) broken_ = true;
    if (n > 0) written += static_cast<size_t>(n);
  }
}

std::string TPConsoleFront::Fitted(const std::string& line) const {
  // One column stays free: a line that fills the last column can wrap, and "\r" would then return
  // to the wrong row.
  return ElideMiddle(line, static_cast<size_t>(width_ > 1 ? width_ - 1 : 1));
}

void TPConsoleFront::SetProgress(int position, const std::string& label) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (terminal_) {
    if (shownOnce_ && position == lastPosition_ && label == lastLabel_) return;
    // The clear removes what a longer previous line left behind the new text.
    Write("\r" + Fitted(ProgressLine(position, label)) + kClearToEnd);
    lineOpen_ = true;
  } else {
    // Steps are tens counted from the last line printed: 19 to 20 prints, 20 to 29 with the same
    // label does not.
    const bool step = !shownOnce_ || position / 10 != lastPosition_ / 10;
    if (!step && label == lastLabel_) return;
    Write(ProgressLine(position, label) + "\n");
  }
  shownOnce_ = true;
  lastPosition_ = position;
  lastLabel_ = label;
}

void TPConsoleFront::Pump() {
  // On any other thread this does nothing.
  if (CurrentThreadId() == MainThreadId()) ProcessMainThreadMessages();
}

void TPConsoleFront::EchoLogLine(const std::string& line) {
  const std::string shown = EscapeControls(line, kShownControls);
  const std::lock_guard<std::mutex> hold(lock_);
  // Off a terminal no line is ever left open, so the text simply gets a line of its own.
  if (!lineOpen_) {
    Write(shown + "\n");
    return;
  }
  // Wipes the progress line, puts the log text in its place and draws the progress again below it.
  // It goes through one Write, and lineOpen_ stays true.
  Write("\r" + std::string(kClearToEnd) + shown + "\n" + Fitted(ProgressLine(lastPosition_, lastLabel_)) + kClearToEnd);
}

void TPConsoleFront::Finish() {
  const std::lock_guard<std::mutex> hold(lock_);
  // Makes a second call harmless, such as the destructor's after an explicit Finish.
  if (!lineOpen_) return;
  Write("\n");
  lineOpen_ = false;
}

int TPConsoleFront::PickStorageGroup(const std::vector<std::string>& groups) {
  // An empty list has no default to take, so it counts as cancelled.
  if (groups.empty()) return -1;
  LogDefaultAnswer("the storage-group selection", groups.front());
  return 0;
}

bool TPConsoleFront::AskRingRange(TPUTCTime& /*from*/, TPUTCTime& /*to*/, bool& changed) {
  // Tells the caller that from and to were not touched, which means the whole range.
  changed = false;
  LogDefaultAnswer("the ring-data range dialog", "OK, the whole range");
  return true;
}

bool TPConsoleFront::AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) {
  chosen = folder.empty() ? proposedName : folder + "/" + proposedName;
  // The size test must come first: for a shorter name the start position would wrap around and
  // compare would throw. "run1" becomes "run1.hds".
  if (chosen.size() < 4 || chosen.compare(chosen.size() - 4, 4, ".hds") != 0) chosen += ".hds";
  LogDefaultAnswer("the save dialog", chosen);
  return true;
}

}  // namespace Morvane
