/*
 * Turns the text of a fault plan into rules and applies them to file calls as they pass. Before
 * numbers a call, tries the rules in order and may hold, kill, shorten or refuse it; After does
 * what the fired rule left until the result is known. The two meet through call.sequence, under
 * which firing_ keeps the rule's index. One mutex guards the rules, names and record, and the
 * methods ending in Locked expect the caller to hold it. Rules must be in place before calls run,
 * since a blocked call gives up the mutex while still referring into the rule list.
 */
#include "Platform/FileFaultPlan.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "Platform/Environment.h"

namespace Platform {

namespace {

struct SPName {
  const char* text;
  int value;
};

// Used both ways: Lookup turns a plan's word into an operation, OperationText turns an operation
// back into the word the record shows.
constexpr SPName kOperations[] = {
    {"open", static_cast<int>(TPFileOperation::Open)},       {"create", static_cast<int>(TPFileOperation::Create)},
    {"read", static_cast<int>(TPFileOperation::Read)},       {"write", static_cast<int>(TPFileOperation::Write)},
    {"setsize", static_cast<int>(TPFileOperation::SetSize)}, {"sync", static_cast<int>(TPFileOperation::Sync)},
    {"syncfolder", static_cast<int>(TPFileOperation::SyncFolder)}, {"remove", static_cast<int>(TPFileOperation::Remove)}};

constexpr SPName kErrors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}};

// The value named `text` in the table; false when none is.
template <size_t N>
bool Lookup(const SPName (&table)[N], const std::string& text, int& value) {
  for (const SPName& name : table) {
    if (text == name.text) {
      value = name.value;
      return true;
    }
  }
  return false;
}

const char* OperationText(TPFileOperation operation) {
  for (const SPName& name : kOperations) {
    if (name.value == static_cast<int>(operation)) return name.text;
  }
  return "?";
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A whole decimal number of at least `least`; false when the text is not one.
bool ParseCount(const std::string& text, int64_t least, int64_t& value) {
  // strtoll also stops at the terminating zero of an empty text, which would pass for a 0, so that
  // is refused first. An overflow shows in errno, and `value` is written only on success.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < least) return false;
  value = parsed;
  return true;
}

// Whether the call changes a file (and goes into the record).
bool Changes(TPFileOperation operation) {
  return operation != TPFileOperation::Open && operation != TPFileOperation::Read;
}

// Empty parts between separators are kept, but one after the last separator is not: "a::b" gives
// three parts, "a:b:" two, and an empty text none.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// Goes on after an interruption or a partial write. Any other error drops the rest without a word,
// so trouble with the record does not fail the file call being recorded.
void WriteAll(int handle, const void* data, int64_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(handle, bytes, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= n;
  }
}

}  // namespace

TPFileFaultPlan::~TPFileFaultPlan() {
  if (record_ >= 0) ::close(record_);
}

bool TPFileFaultPlan::Parse(const std::string& text, std::string& problem) {
  // Empty rules are skipped, so doubled or leading semicolons do no harm;
  // SetFileFaultsFromEnvironment relies on this when it joins two texts with ";".
  for (const std::string& rule : Split(text, ';')) {
    if (!rule.empty() && !ParseRule(rule, problem)) return false;
  }
  return true;
}

bool TPFileFaultPlan::ParseRule(const std::string& text, std::string& problem) {
  const size_t first = text.find(':');
  const std::string kind = text.substr(0, first);
  // Everything after the first colon is the path, so it may hold further colons. OpenRecord takes
  // the lock itself, so it must not be held here.
  if (kind == "record" && first != std::string::npos) return OpenRecord(text.substr(first + 1), problem);
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  int operation = 0;
  if (second == std::string::npos || !Lookup(kOperations, kind, operation)) {
    problem = "not <operation>:<name end>:<settings>: " + text;
    return false;
  }
  SPRule rule;
  rule.operation = static_cast<TPFileOperation>(operation);
  // For "write:.db:at=2,short=10" the colons stand at 5 and 9, which leaves three characters from
  // 6, ".db". The name end itself cannot hold a colon.
  rule.nameEnd = text.substr(first + 1, second - first - 1);
  bool hasAction = false;
  for (const std::string& setting : Split(text.substr(second + 1), ',')) {
    const size_t equals = setting.find('=');
    // Without an equals sign the whole setting becomes the key and the value stays empty, which
    // the known keys refuse.
    const std::string key = setting.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : setting.substr(equals + 1);
    bool good = true;
    int64_t seed = 0;
    if (key == "at") {
      good = ParseCount(value, 1, rule.at);
    } else if (key == "times") {
      good = ParseCount(value, 1, rule.times);
    } else if (key == "offset") {
      good = ParseCount(value, 0, rule.offset);
    } else if (key == "p") {
      char* end = nullptr;
      rule.probability = std::strtod(value.c_str(), &end);
      // Zero is refused because a probability of 0 marks a rule that has no p= setting.
      good = !value.empty() && *end == '\0' && rule.probability > 0 && rule.probability <= 1;
    } else if (key == "seed") {
      good = ParseCount(value, 0, seed);
      // Without a seed the generator keeps its fixed default one, so the draws repeat from run to
      // run either way.
      rule.draws.seed(static_cast<uint64_t>(seed));
    } else if (key == "fail") {
      good = hasAction = Lookup(kErrors, value, rule.error);
    } else if (key == "short" || key == "torn") {
      // The assignment takes the whole condition: the count must be valid and the rule must be for
      // writes. Overwriting hasAction loses nothing, as a false value ends the parse below.
      good = hasAction = ParseCount(value, 0, rule.cut) && rule.operation == TPFileOperation::Write;
      if (key == "torn") rule.kill = SPKill::After;
    } else if (key == "tear") {
      good = hasAction = ParseCount(value, 1, rule.tear) && rule.operation == TPFileOperation::Write;
      rule.kill = SPKill::After;
    } else if (key == "flip") {
      good = hasAction = ParseCount(value, 0, rule.flip) && rule.operation == TPFileOperation::Read;
    } else if (key == "block") {
      good = hasAction = !value.empty();
      rule.block = value;
    } else if (key == "kill") {
      good = hasAction = value == "before" || value == "after";
      rule.kill = value == "before" ? SPKill::Before : SPKill::After;
    } else {
      good = false;
    }
    if (!good) {
      problem = "bad setting " + setting + " in " + text;
      return false;
    }
  }
  // The second test is true when both at= and p= are absent and when both are given; exactly one
  // must choose the calls.
  if (!hasAction || (rule.at == 0) == (rule.probability == 0)) {
    problem = "a rule needs an action and one of at= and p=: " + text;
    return false;
  }
  // Decided after all settings are read, so fail= may stand before or after short=, torn= or tear=
  // and still replace the default.
  if ((rule.cut >= 0 || rule.tear > 0) && rule.error == 0) rule.error = ENOSPC;
  const std::lock_guard<std::mutex> hold(lock_);
  rules_.push_back(std::move(rule));
  return true;
}

bool TPFileFaultPlan::OpenRecord(const std::string& path, std::string& problem) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (record_ >= 0) ::close(record_);
  // Appending keeps what earlier runs wrote to the same path. The descriptor is not passed on to
  // programs this process starts.
  record_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (record_ >= 0) return true;
  problem = "cannot open the record " + path;
  return false;
}

int64_t TPFileFaultPlan::Fired(size_t rule) const {
  const std::lock_guard<std::mutex> hold(lock_);
  // Record entries and empty rules take no index, as they never enter rules_. An index past the
  // end counts as never fired.
  return rule < rules_.size() ? rules_[rule].fired : 0;
}

bool TPFileFaultPlan::Matches(const SPRule& rule, const TPFileCall& call, const std::string& name) {
  // A create also matches a rule for open, but an open that creates nothing does not match a rule
  // for create.
  const bool operation = rule.operation == call.operation ||
                         (rule.operation == TPFileOperation::Open && call.operation == TPFileOperation::Create);
  return operation && EndsWith(name, rule.nameEnd) && (rule.offset < 0 || rule.offset == call.offset);
}

bool TPFileFaultPlan::Fires(SPRule& rule) {
  // Counts the match even when the rule does not fire, as at= is measured in matches. With at=3
  // and times=2 the rule fires on matches 3 and 4 and then no more.
  ++rule.matched;
  const bool fires = rule.at != 0 ? rule.matched >= rule.at && rule.matched < rule.at + rule.times
                                  : std::uniform_real_distribution<double>(0, 1)(rule.draws) < rule.probability;
  rule.fired += fires;
  return fires;
}

const std::string& TPFileFaultPlan::NameLocked(const TPFileCall& call) {
  if (call.path) return *call.path;
  // The result refers into the map or to the caller's path, so it holds only while the lock is
  // held and the entry stays.
  auto named = names_.find(call.handle);
  if (named == names_.end()) {
    // Opened before the plan was set: the name the system gives it.
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(call.handle), error);
    named = names_.emplace(call.handle, error ? std::string("?") : path.string()).first;
  }
  return named->second;
}

void TPFileFaultPlan::RecordLocked(const std::string& text, const void* bytes, int64_t count) {
  if (record_ < 0) return;
  // Written straight to the descriptor without a buffer in the process, so the lines already
  // written survive a SIGKILL.
  WriteAll(record_, text.data(), static_cast<int64_t>(text.size()));
  if (!bytes) return;
  WriteAll(record_, bytes, count);
  WriteAll(record_, "\n", 1);
}

void TPFileFaultPlan::Release(const std::string& name) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // The name stays in the set, so a call that reaches the block later passes without waiting.
    released_.insert(name);
  }
  releasedChanged_.notify_all();
}

void TPFileFaultPlan::BlockLocked(std::unique_lock<std::mutex>& hold, const std::string& name) {
  RecordLocked("# blocked " + name + "\n");
  // The wait gives up the lock, so other calls go on and Release can get in. It ends on the
  // release or after kBlockWait, and the caller holds the lock again either way.
  releasedChanged_.wait_for(hold, kBlockWait, [&] { return released_.count(name) != 0; });
}

int TPFileFaultPlan::Before(TPFileCall& call) {
  std::unique_lock<std::mutex> hold(lock_);
  // A copy: the names may change while a blocked call waits.
  const std::string name = NameLocked(call);
  // Numbered before any block, so a call that waited can appear in the record after calls with
  // higher numbers.
  call.sequence = ++sequence_;
  int error = 0;
  for (size_t index = 0; index < rules_.size(); ++index) {
    SPRule& rule = rules_[index];
    if (!Matches(rule, call, name) || !Fires(rule)) continue;
    if (!rule.block.empty()) {
      BlockLocked(hold, rule.block);
      // A block does not use up the call: later rules may still fire on it once the wait is over.
      continue;
    }
    if (rule.kill == SPKill::Before) raise(SIGKILL);
    // Kept for After, which needs the rule again for a flip or a kill once the result is known.
    firing_[call.sequence] = index;
    if (rule.tear > 0) {
      // A write at the current position begins where the handle stands.
      const int64_t start = call.offset >= 0 ? call.offset : static_cast<int64_t>(lseek(call.handle, 0, SEEK_CUR));
      // A write at 5000 with tear=1 starts in page 1 and gets (1 + 1) * 4096 - 5000 = 3192 bytes,
      // up to 8192. With tear=2 it gets 7288. A shorter write keeps its own count.
      call.count = std::min(call.count, (start / kPage + rule.tear) * kPage - start);
      // The error does not refuse the call here; it travels with the call and is reported after
      // the shortened write.
      call.cutError = rule.error;
    } else if (rule.cut >= 0) {
      call.count = std::min(call.count, rule.cut);
      call.cutError = rule.error;
    } else if (rule.error != 0) {
      error = rule.error;
    }
    // The first rule that fires settles the call. Rules after it do not see the call, so their
    // match counts stay as they were.
    break;
  }
  if (!Changes(call.operation)) return error;
  const bool write = call.operation == TPFileOperation::Write;
  // Comes after the rules, so a shortened write is recorded with the count and bytes it is really
  // given.
  RecordLocked("> " + std::to_string(call.sequence) + " " + OperationText(call.operation) + " " +
                   std::to_string(call.offset) + " " + std::to_string(write ? call.count : 0) + " " + name + "\n",
               write ? call.data : nullptr, call.count);
  // A refused call does not reach After, so its closing line is written here and its firing entry
  // dropped.
  if (error != 0) {
    firing_.erase(call.sequence);
    RecordLocked("< " + std::to_string(call.sequence) + " 0 " + std::to_string(error) + "\n");
  }
  return error;
}

void TPFileFaultPlan::After(const TPFileCall& call, int64_t result, int error, void* bytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  if ((call.operation == TPFileOperation::Open || call.operation == TPFileOperation::Create) && result >= 0) {
    // Overwrites an entry left under the same number, so later calls on the handle go by the path
    // it was opened with.
    names_[static_cast<int>(result)] = *call.path;
  }
  if (Changes(call.operation)) {
    RecordLocked("< " + std::to_string(call.sequence) + " " + std::to_string(result) + " " + std::to_string(error) +
                 "\n");
  }
  const auto firing = firing_.find(call.sequence);
  if (firing == firing_.end()) return;
  const SPRule& rule = rules_[firing->second];
  firing_.erase(firing);
  if (rule.flip >= 0 && bytes && result > 0) {
    // The remainder keeps the bit inside the bytes really read: flip=100 on a 10-byte read gives
    // 100 % 80 = 20, which is bit 4 of byte 2.
    const int64_t bit = rule.flip % (result * 8);
    static_cast<unsigned char*>(bytes)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
  }
  // Last, so the closing line of a call that changes a file is in the record before the process
  // ends.
  if (rule.kill == SPKill::After) raise(SIGKILL);
}

void TPFileFaultPlan::Closed(int handle) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The system gives the number to a later open, which must not inherit this path.
  names_.erase(handle);
}

void TPFileFaultPlan::Mark(const std::string& text) {
  const std::lock_guard<std::mutex> hold(lock_);
  RecordLocked("# " + text + "\n");
}

bool SetFileFaultsFromEnvironment() {
  std::string text = GetEnvironmentValue("MORVANE_FILE_FAULTS").value_or("");
  if (const std::optional<std::string> kill = GetEnvironmentValue("MORVANE_KILL_AFTER")) {
    // "<create|write>:<n>:<name end>" is the rule "<create|write>:<name end>:at=<n>,kill=after".
    const std::vector<std::string> parts = Split(*kill, ':');
    int64_t count = 0;
    if (parts.size() != 3 || (parts[0] != "create" && parts[0] != "write") || !ParseCount(parts[1], 1, count) ||
        parts[2].empty()) {
      return false;
    }
    // "write:3:.db" adds ";write:.db:at=3,kill=after". With no other rules the text then starts
    // with a semicolon, which Parse skips.
    text += ";" + parts[0] + ":" + parts[2] + ":at=" + parts[1] + ",kill=after";
  }
  if (text.empty()) return true;
  // Static because SetFileFaults keeps only the pointer, and file calls use the plan long after
  // this function returns.
  static TPFileFaultPlan plan;
  std::string problem;
  if (!plan.Parse(text, problem)) return false;
  SetFileFaults(&plan);
  return true;
}

}  // namespace Platform
