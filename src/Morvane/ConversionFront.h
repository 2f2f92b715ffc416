#pragma once
// What shows a conversion run: the progress bar and label, the raise and the pump, the source
// range and the dialogs a run may ask. The window implements it later; the console front here
// shows progress on a stream and answers every dialog with its default, which it logs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Morvane {

class TPConversionFront {
 public:
  virtual ~TPConversionFront() = default;

  // The bar (0..100) and the current-file label.
  virtual void SetProgress(int position, const std::string& label) = 0;
  // Brings what shows the run to the front.
  virtual void Raise() {}
  // Handles pending input; called by every progress call and every database wait.
  virtual void Pump() {}
  // An Error-or-worse or Warning log line the console echoes; a window shows it in its log.
  virtual void EchoLogLine(const std::string& /*line*/) {}

  // The range chosen for a source, in UTC; false: no bound (the source's own range).
  virtual bool SourceRange(TPUTCTime& /*from*/, TPUTCTime& /*to*/) { return false; }
  // The index of the storage group to convert among `groups`; -1: cancelled.
  virtual int PickStorageGroup(const std::vector<std::string>& groups) = 0;
  // The ring-data range dialog over [from, to]: false when not confirmed; on OK `changed`
  // tells whether the pickers were changed, and then from and to hold their range.
  virtual bool AskRingRange(TPUTCTime& from, TPUTCTime& to, bool& changed) = 0;
  // The save dialog for a ring-data destination: false when cancelled; else `chosen`.
  virtual bool AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) = 0;
};

// The console front of a headless run. On a terminal the progress is one line, rewritten,
// elided in the middle to the terminal's width; on anything else a line per label change and
// per 10 % step. After a write fails it writes nothing more. Dialogs take their default answer
// and log it. Any thread may echo a line.
class TPConsoleFront : public TPConversionFront {
 public:
  // `fd`: where progress goes (stderr in the program). `width` 0: the terminal's width.
  explicit TPConsoleFront(int fd, int width = 0);
  ~TPConsoleFront() override;

  void SetProgress(int position, const std::string& label) override;
  void Pump() override;
  void EchoLogLine(const std::string& line) override;
  int PickStorageGroup(const std::vector<std::string>& groups) override;
  bool AskRingRange(TPUTCTime& from, TPUTCTime& to, bool& changed) override;
  bool AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) override;

  // Ends a rewritten line with a line feed.
  void Finish();
  bool OnTerminal() const { return terminal_; }

 private:
  void Write(const std::string& bytes);
  std::string Fitted(const std::string& line) const;

  std::mutex lock_;  // the echo may come from any thread
  const int fd_;
  const bool terminal_;
  int width_;
  bool lineOpen_ = false;  // a rewritten line stands without its line feed
  int lastPosition_ = -1;
  std::string lastLabel_;
  bool shownOnce_ = false;
  bool broken_ = false;  // a write failed: nothing more is written
};

// `text` shortened to `width` characters (UTF-8 aware) by "..." in its middle.
std::string ElideMiddle(const std::string& text, size_t width);

}  // namespace Morvane
