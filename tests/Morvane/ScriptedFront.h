#pragma once
// A conversion front for tests: records what it is shown and answers every dialog as told.
#include <string>
#include <vector>

#include "Morvane/ConversionFront.h"

namespace Morvane::FrontTest {

struct Shown {
  int position;
  std::string label;
  bool operator==(const Shown&) const = default;
};

inline void PrintTo(const Shown& shown, std::ostream* out) { *out << shown.position << " '" << shown.label << "'"; }

class ScriptedFront : public TPConversionFront {
 public:
  void SetProgress(int position, const std::string& label) override { shown.push_back({position, label}); }
  bool SourceRange(TPUTCTime& from, TPUTCTime& to) override {
    ++rangeAsked;
    if (!rangeBounded) return false;
    from = rangeFrom;
    to = rangeTo;
    return true;
  }
  int PickStorageGroup(const std::vector<std::string>&) override { return -1; }
  bool AskRingRange(TPUTCTime& from, TPUTCTime& to, bool& changed) override {
    ++ringRangeAsked;
    if (!ringConfirmed) return false;
    changed = ringChanged;
    if (ringChanged) {
      from = ringFrom;
      to = ringTo;
    }
    return true;
  }
  bool AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) override {
    ++saveAsked;
    chosen = folder + proposedName + ".hds";
    return saveConfirmed;
  }

  std::vector<Shown> shown;
  // The source range: bounded by [rangeFrom, rangeTo], or no bound.
  bool rangeBounded = false;
  TPUTCTime rangeFrom, rangeTo;
  int rangeAsked = 0;
  // The ring-data range dialog: OK or cancelled; on OK changed to [ringFrom, ringTo] or untouched.
  bool ringConfirmed = true;
  bool ringChanged = false;
  TPUTCTime ringFrom, ringTo;
  int ringRangeAsked = 0;
  // The save dialog: the proposed name in the folder, or cancelled.
  bool saveConfirmed = true;
  int saveAsked = 0;
};

}  // namespace Morvane::FrontTest
