/*
 * Counts the save passes begun in the release list and queues one end command for each, so that
 * what they kept is written after the saves.
 */
#include "HDB/File/THDBSavePass.h"

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFrameReleaseList.h"

namespace HDB {

namespace {

constexpr int64_t kNoArgument = 0;

}  // namespace

TPSavePass::TPSavePass(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened,
                       const void* owner)
    : database_(database), list_(list), opened_(opened), owner_(owner) {}

void TPSavePass::Begin() {
  list_.BeginSavePass(opened_);
  ++begun_;
}

int TPSavePass::QueueEnd(int waitTicket) {
  int wait = waitTicket;
  // Ends are chained: with two passes begun, the first waits for waitTicket and the second for the
  // first's ticket, which is then returned.
  for (; begun_ > 0; --begun_) {
    TPCommandClosure end = CommandStep<&TPSavePass::EndStep>(this);
    end.Owner = owner_;
    const int ended = database_->CreateCommand(wait, 0, {}, &kNoArgument, end);
    if (ended > 0) {
      wait = ended;
    } else {
      list_.EndSavePass(opened_);
    }
  }
  return wait;
}

int TPSavePass::EndStep(int result, SPCommandTicket*, int64_t) {
  const int written = TPFileFrame::EndSavePass(database_, list_, opened_);
  // A failure while ending the pass outranks the result handed in.
  return written < 0 ? written : result;
}

}  // namespace HDB
