#include "HDB/Engine/THDBFailureRecord.h"

#include <numeric>

namespace HDB {

namespace {

uint64_t Sum(const std::array<uint64_t, kLossReasonCount>& counts) {
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

}  // namespace

uint64_t SPFailureRecord::TotalLostValues() const { return Sum(LostValues); }

uint64_t SPFailureRecord::TotalLostConfigs() const { return Sum(LostConfigs); }

bool SPFailureRecord::Failing() const {
  return FatalErrors > 0 || FailedOpens > 0 || IncompleteCloses > 0 || TotalLostValues() > 0 ||
         TotalLostConfigs() > 0;
}

void TPFailureRecord::NoteErrorLocked(const std::string& error) {
  ++record_.Serial;
  if (record_.FirstError.empty()) record_.FirstError = error;
}

void TPFailureRecord::Record(TPFailureEvent event, const std::string& error) {
  const std::lock_guard<std::mutex> hold(lock_);
  NoteErrorLocked(error);
  switch (event) {
    case TPFailureEvent::FatalError:
      ++record_.FatalErrors;
      break;
    case TPFailureEvent::FailedOpen:
      ++record_.FailedOpens;
      break;
    case TPFailureEvent::IncompleteClose:
      ++record_.IncompleteCloses;
      break;
    case TPFailureEvent::FailedStore:
      break;
  }
}

void TPFailureRecord::RecordCause(const std::string& cause, int code) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!record_.FirstCause.empty()) return;
  record_.FirstCause = cause;
  record_.FirstCauseCode = code;
}

void TPFailureRecord::RecordLoss(TPLostValueKind kind, TPLossReason reason, uint64_t count, int64_t channel,
                                 int64_t first, int64_t last, const std::string& error) {
  if (count == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  const size_t slot = static_cast<size_t>(reason);
  switch (kind) {
    case TPLostValueKind::DerivedMeans:
      record_.LostMeans += count;
      return;
    case TPLostValueKind::ChannelConfigs:
      record_.LostConfigs[slot] += count;
      break;
    case TPLostValueKind::RawValues:
      record_.LostValues[slot] += count;
      if (reason == TPLossReason::Encoding && record_.EncodingChannel == 0) {
        record_.EncodingChannel = channel;
        record_.EncodingFirst = first;
        record_.EncodingLast = last;
      }
      break;
  }
  NoteErrorLocked(error);
}

SPFailureRecord TPFailureRecord::Get(uint64_t longMeanMisses) const {
  SPFailureRecord copy;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    copy = record_;
  }
  copy.LongMeanMisses = longMeanMisses;
  if (copy.Failing()) return copy;
  // A cause alone is no failure either; it tells why a refused open was refused.
  SPFailureRecord derived;
  derived.FirstCause = copy.FirstCause;
  derived.FirstCauseCode = copy.FirstCauseCode;
  derived.LostMeans = copy.LostMeans;
  derived.LongMeanMisses = copy.LongMeanMisses;
  return derived;
}

uint64_t TPFailureRecord::Serial() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return record_.Serial;
}

void TPFailureRecord::Reset() {
  const std::lock_guard<std::mutex> hold(lock_);
  record_ = SPFailureRecord{};
}

}  // namespace HDB
