// Progress of a conversion run.
#include "Morvane/ConverterProgress.h"

#include <atomic>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"

namespace Morvane {

namespace {

// Shared by the free functions at the end. Nothing here deletes the object, so whoever registers
// it must set null before it goes out of scope, or later calls would use a dead pointer.
std::atomic<TPConverterProgress*> current{nullptr};

// The progress display's own row of the message catalogue: key, English, German, French.
const char* const kProgressMessages[] = {"ProgressCaptionProgress", "Progress", "Fortschritt", "Progrès"};

}  // namespace

void RegisterProgressMessages() { GlobalTranslator().AddStringArray(kProgressMessages, 1, 3); }

void TPConverterProgress::SetCurrentFile(int64_t index, int64_t part, const std::string& suffix) {
  currentFileIndex_ = index;
  const auto count = static_cast<int64_t>(sources_.size());
  if (count > 0) {
    // Start of the source's share, rounded down: index 1 of 3 sources gives 33. An index equal to
    // the count gives 100, and the label falls back to "-".
    position_ = static_cast<int>(static_cast<uint64_t>(index) * 100 / static_cast<uint64_t>(count));
    if (index >= 0 && index < count) {
      label_ = sources_[static_cast<size_t>(index)];
      if (part != 0) label_ += ", Part " + std::to_string(part);
      label_ += suffix;
    } else {
      label_ = "-";
    }
    Show();
  }
  Pump();
}

void TPConverterProgress::UpdateProgress(uint64_t done, uint64_t total) {
  const auto count = static_cast<int64_t>(sources_.size());
  if (count > 0) {
    // Relies on the index that SetCurrentFile stored. With 4 sources, index 1 and 50 of 100 done,
    // base is 25 and share is 5000 / 400 = 12, so position becomes 37.
    const int64_t base = currentFileIndex_ * 100 / count;
    // The 128-bit products keep large byte counts from wrapping, both in done * 100 and in count *
    // total.
    const uint64_t share =
        total == 0 ? 0
                   : static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 /
                                           (static_cast<unsigned __int128>(count) * total));
    const int position = static_cast<int>(base + static_cast<int64_t>(share));
    // Readers may call this often, so the front is redrawn and raised only when the whole
    // percentage changes; the pump below still runs on each call.
    if (position != position_) {
      position_ = position;
      Show();
    }
  }
  Pump();
}

void TPConverterProgress::SetDirect(int position, const std::string& label) {
  position_ = position;
  label_ = label;
  Show();
  Pump();
}

void TPConverterProgress::Show() {
  if (front_ == nullptr) return;
  front_->SetProgress(position_, label_);
  front_->Raise();
}

void TPConverterProgress::Pump() {
  if (front_ != nullptr) front_->Pump();
}

TPConverterProgress* CurrentProgress() { return current.load(); }
void SetCurrentProgress(TPConverterProgress* progress) { current.store(progress); }

void SetCurrentFile(int64_t index, int64_t part, const std::string& suffix) {
  if (TPConverterProgress* progress = current.load()) {
    progress->SetCurrentFile(index, part, suffix);
  } else {
    // A temporary serves this one call, so its position and label are not kept for a later
    // UpdateProgress.
    TPConverterProgress(SourceFileList, ConversionFront()).SetCurrentFile(index, part, suffix);
  }
}

void UpdateProgress(uint64_t done, uint64_t total) {
  if (TPConverterProgress* progress = current.load()) progress->UpdateProgress(done, total);
}

void SetProgressDirect(int position, const std::string& label) {
  if (TPConverterProgress* progress = current.load()) {
    progress->SetDirect(position, label);
  } else if (TPConversionFront* front = ConversionFront()) {
    front->SetProgress(position, label);
    front->Raise();
    front->Pump();
  }
}

}  // namespace Morvane
