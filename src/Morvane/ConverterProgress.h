#pragma once
// Progress of a conversion run: each source owns an equal share of 100 %. SetCurrentFile
// names the source and moves to the start of its share, UpdateProgress moves within it, the
// direct form sets position and label as they are. Every call pumps the front. Counts are
// 64-bit; no call divides by zero (a total of 0 is share 0, no sources leave the display).
#include <cstdint>
#include <string>
#include <vector>

namespace Morvane {

class TPConversionFront;

class TPConverterProgress {
 public:
  // `sources`: the run's source list (read, not owned); `front` may be null.
  TPConverterProgress(const std::vector<std::string>& sources, TPConversionFront* front)
      : sources_(sources), front_(front) {}

  void SetCurrentFile(int64_t index, int64_t part, const std::string& suffix);
  void UpdateProgress(uint64_t done, uint64_t total);
  void SetDirect(int position, const std::string& label);

  int Position() const { return position_; }
  const std::string& Label() const { return label_; }

 private:
  void Show();
  void Pump();

  const std::vector<std::string>& sources_;
  TPConversionFront* front_;
  int64_t currentFileIndex_ = 0;
  int position_ = 0;
  std::string label_ = "-";
};

// Start-up: registers the progress display's caption "ProgressCaptionProgress" with the
// message catalogue, in English, German and French.
void RegisterProgressMessages();

// The run's progress that the readers and exports report to; null outside a run.
TPConverterProgress* CurrentProgress();
void SetCurrentProgress(TPConverterProgress* progress);

// The free forms the readers call. Outside a run SetCurrentFile shows the source list's entry
// on the conversion front (nothing without one) and UpdateProgress does nothing.
void SetCurrentFile(int64_t index, int64_t part, const std::string& suffix);
void UpdateProgress(uint64_t done, uint64_t total);
// The direct form: position and label as they are; outside a run straight to the front (raised
// and pumped), nothing without one.
void SetProgressDirect(int position, const std::string& label);

}  // namespace Morvane
