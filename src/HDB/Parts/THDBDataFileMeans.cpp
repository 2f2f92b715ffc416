// The mean classes of a part file: made from the precision codes, fed with the values the part
// stores (block values split first), values held back while the part opens, and the class
// whose interval serves a read of means.
#include <limits>
#include <map>
#include <tuple>

#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Parts/THDBDataFile.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

void TPDataFile::CreateMeanClasses() {
  const auto make = [this](uint8_t code) {
    return code == 0 ? nullptr
                     : std::make_unique<TPMeanValueClass>(database_, header_.get(), indexStream_, meanStream_, begin_,
                                                          end_, code);
  };
  meanClass_ = make(meanPrecision_);
  secondMeanClass_ = make(secondMeanPrecision_);
}

std::vector<TPMeanValueClass*> TPDataFile::MeanClasses() const {
  std::vector<TPMeanValueClass*> classes;
  for (TPMeanValueClass* meanClass : {meanClass_.get(), secondMeanClass_.get()}) {
    if (meanClass) classes.push_back(meanClass);
  }
  return classes;
}

void TPDataFile::AddToMeanValues(TPValue* value) {
  if (!meanClass_) {
    // A part without means hands its values on to the long-time means, blocks split at the
    // long-time interval as the part's own means split them: a block's mean counted as one value
    // would hold its level until the next value, long after the block has ended.
    AddToLongMeanValuesSplit(value);
    return;
  }
  if (!ready_ && !closing_) {
    queuedValues_.push_back(TPValue::Share(value));
    return;
  }
  const TPSplitSink sink = [this](TPValue* derived, uint32_t, uint32_t, TPSplitTarget target) {
    if (target == TPSplitTarget::HandOn) {
      HandOn(derived);
    } else {
      Route(derived);
    }
  };
  const int64_t interval = Client::TimeBaseIntervals[meanPrecision_];
  if (value->type == TPValueType::BlockTime) {
    TPBlockSplitter::SplitBlockTime(*value, interval, end_, sink);
  } else if (value->type == TPValueType::BlockBool) {
    TPBlockSplitter::SplitBlockBool(*value, interval, sink);
  } else {
    HandOn(value);
  }
}

void TPDataFile::AddToLongMeanValuesSplit(TPValue* value) {
  const bool block = value->type == TPValueType::BlockTime || value->type == TPValueType::BlockBool;
  if (!block || !database_->KeepsLongMeanValues()) {
    database_->AddToLongMeanValues(value);
    return;
  }
  // Every derived value finds the long-time part of its own time.
  const TPSplitSink sink = [this](TPValue* derived, uint32_t, uint32_t, TPSplitTarget) {
    database_->AddToLongMeanValues(derived);
  };
  const int64_t interval = Client::TimeBaseIntervals[database_->GetMeanFilePrecision() % Client::kTimeBaseCodeCount];
  if (value->type == TPValueType::BlockTime) {
    TPBlockSplitter::SplitBlockTime(*value, interval, std::numeric_limits<int64_t>::max(), sink);
  } else {
    TPBlockSplitter::SplitBlockBool(*value, interval, sink);
  }
}

void TPDataFile::HandOn(TPValue* value) {
  if (!meanClass_->AddValue(value)) return;
  if (secondMeanClass_) secondMeanClass_->AddValue(value);
  database_->AddToLongMeanValues(value);
}

void TPDataFile::Route(TPValue* value) {
  if (!IsSingleFileDataBase()) {
    // The part whose range holds the sample's time takes it: this one or a neighbour.
    database_->AddToPartMeanValues(value);
    return;
  }
  meanClass_->AddValue(value);
  if (secondMeanClass_) secondMeanClass_->AddValue(value);
}

void TPDataFile::HandOnQueuedValues() {
  std::vector<TPValue*> queued;
  queued.swap(queuedValues_);
  for (TPValue* value : queued) {
    AddToMeanValues(value);
    TPValue::Release(value);
  }
}

void TPDataFile::ReleaseQueuedValues() {
  // Per channel: the number of values and their first and last time.
  std::map<int64_t, std::tuple<uint32_t, int64_t, int64_t>> lost;
  for (TPValue* value : queuedValues_) {
    const auto [entry, made] = lost.try_emplace(value->channelId, 0, value->timeNs, value->timeNs);
    auto& [count, first, last] = entry->second;
    ++count;
    first = std::min(first, value->timeNs);
    last = std::max(last, value->timeNs);
    TPValue::Release(value);
  }
  queuedValues_.clear();
  for (const auto& [channel, values] : lost) {
    const auto& [count, first, last] = values;
    database_->ReportLostValues(channel, first, last, count, "the part closed before its open had finished",
                                TPLostValueKind::DerivedMeans);
  }
}

TPMeanValueClass* TPDataFile::MeanClassFor(uint8_t intervalCode, uint8_t& code) const {
  const int64_t requested = Client::TimeBaseIntervals[intervalCode % Client::kTimeBaseCodeCount];
  if (!meanClass_ || requested < Client::TimeBaseIntervals[meanPrecision_]) return nullptr;
  if (secondMeanClass_ && requested >= Client::TimeBaseIntervals[secondMeanPrecision_]) {
    code = secondMeanPrecision_;
    return secondMeanClass_.get();
  }
  code = meanPrecision_;
  return meanClass_.get();
}

}  // namespace HDB
