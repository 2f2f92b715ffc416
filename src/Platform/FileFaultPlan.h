#pragma once
// A plan for the file seam (FileFaults) that tests and test programs set: rules that fail, cut,
// damage or end the process at chosen calls, and a record of every call that changes a file.
// Any thread may make calls while it is set; one lock guards the rules' counts, the names of
// the open handles and the record. Parse it before setting it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"

namespace Platform {

// The text of a plan is rules separated by ";":
//   <operation>:<name end>:<setting>,<setting>...
//     operation: open (every open, creating or not), create, read, write, setsize, sync (a data
//       sync of an open file), syncfolder, remove; the rule matches calls of that operation on
//       paths that end with <name end> (an open file by the path it was opened with).
//     where: offset=<o> only calls that begin at that file offset (a read's or write's, a new
//       size); by default any.
//     when: at=<n> the n-th matching call (from 1), times=<r> and the r-1 calls after it
//       (default 1); or p=<probability> each matching call, seed=<s> for the draws.
//     action: fail=<EIO|ENOSPC|EFBIG|EDQUOT|EACCES> the call fails and moves nothing;
//       short=<k> a write moves only its first k bytes (reporting the fail= error, else ENOSPC);
//       flip=<bit> a read returns its bytes with that bit (modulo the bits read) flipped;
//       kill=before|after SIGKILL before or after the call; torn=<k> a write moves its first k
//       bytes, then SIGKILL; tear=<n> a write moves its bytes up to the n-th end of a page of the
//       file (kPage bytes) that it crosses (all of them when it crosses fewer), then SIGKILL, as
//       a kill cuts a write the system copies page by page; block=<name> the call waits, before
//       it is made, until Release(name)
//       (at most kBlockWait; then it is made all the same), and the record marks
//       "# blocked <name>" when it begins to wait.
//   record:<path>
//     appends to the file at <path>, before each call that changes a file (create, write,
//     setsize, sync, syncfolder, remove), the line "> <number> <operation> <offset> <count>
//     <path>" (a write's count bytes follow, then a line end), after it "< <number> <result>
//     <errno>", and "# <text>" for each marker. Kills before a call record nothing of it.
class TPFileFaultPlan : public FileFaults {
 public:
  TPFileFaultPlan() = default;
  ~TPFileFaultPlan() override;
  TPFileFaultPlan(const TPFileFaultPlan&) = delete;
  TPFileFaultPlan& operator=(const TPFileFaultPlan&) = delete;

  // Adds the rules of `text`; false, with the reason in `problem`, when it is not a plan
  // (rules read before the fault stay).
  bool Parse(const std::string& text, std::string& problem);

  // How often the rule (in the order parsed, from 0) fired.
  int64_t Fired(size_t rule) const;

  // The page whose ends a tear= rule cuts a write at.
  static constexpr int64_t kPage = 4096;
  // The longest a call waits at a block= rule.
  static constexpr std::chrono::seconds kBlockWait{120};
  // Lets the calls that wait at block=<name>, and those that will, go on.
  void Release(const std::string& name);

  bool FailOpen(const std::string&) override { return false; }
  int Before(TPFileCall& call) override;
  void After(const TPFileCall& call, int64_t result, int error, void* bytes) override;
  void Closed(int handle) override;
  void Mark(const std::string& text) override;

 private:
  enum class SPKill { None, Before, After };
  struct SPRule {
    TPFileOperation operation = TPFileOperation::Open;
    std::string nameEnd;
    int64_t offset = -1;  // -1: any
    int64_t at = 0;  // 0: by probability
    int64_t times = 1;
    double probability = 0;
    std::mt19937_64 draws;
    int error = 0;
    int64_t cut = -1;  // the bytes a write moves; -1: all
    int64_t tear = 0;  // the page end a write moves its bytes up to; 0: none
    int64_t flip = -1;
    SPKill kill = SPKill::None;
    std::string block;  // the release name; empty: none
    int64_t matched = 0;
    int64_t fired = 0;
  };

  bool ParseRule(const std::string& text, std::string& problem);
  bool OpenRecord(const std::string& path, std::string& problem);
  static bool Matches(const SPRule& rule, const TPFileCall& call, const std::string& name);
  bool Fires(SPRule& rule);
  const std::string& NameLocked(const TPFileCall& call);
  void RecordLocked(const std::string& text, const void* bytes = nullptr, int64_t count = 0);
  void BlockLocked(std::unique_lock<std::mutex>& hold, const std::string& name);

  mutable std::mutex lock_;
  std::vector<SPRule> rules_;               // guarded by lock_
  std::map<int, std::string> names_;        // the open handles' paths; guarded by lock_
  std::map<uint64_t, size_t> firing_;       // the calls a rule fired on, until After; guarded by lock_
  uint64_t sequence_ = 0;                   // guarded by lock_
  int record_ = -1;                         // the record's descriptor; guarded by lock_
  std::set<std::string> released_;          // guarded by lock_
  std::condition_variable releasedChanged_;
};

}  // namespace Platform
