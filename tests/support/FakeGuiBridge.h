#pragma once
// A GUI bridge for tests, installed for its lifetime. It records message boxes and answers
// them as told, makes log views that note every line they are given in a journal that
// outlives them, and keeps work for the GUI thread until a test runs it: whoever calls
// RunPosted plays the GUI thread. Any thread may call it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/GuiBridge.h"

namespace GuiTest {

// What the views of one bridge were given.
class ViewJournal {
 public:
  void Add(const std::string& line) {
    std::lock_guard guard(lock_);
    added_.push_back(line);
  }
  void SetOpenViews(int change) {
    std::lock_guard guard(lock_);
    openViews_ += change;
  }
  std::vector<std::string> Added() const {
    std::lock_guard guard(lock_);
    return added_;
  }
  int OpenViews() const {
    std::lock_guard guard(lock_);
    return openViews_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> added_;  // guarded by lock_: every line any view took, in order
  int openViews_ = 0;               // guarded by lock_
};

// A view as a list of lines, the first on top. Checks that changes happen in update mode.
class FakeLogView : public TPLogView {
 public:
  explicit FakeLogView(std::shared_ptr<ViewJournal> journal) : journal_(std::move(journal)) {
    journal_->SetOpenViews(1);
  }
  ~FakeLogView() override { journal_->SetOpenViews(-1); }

  void BeginUpdate() override { ++updates; }
  void EndUpdate() override { --updates; }
  size_t LineCount() const override { return lines.size(); }
  void Clear() override {
    Change();
    lines.clear();
  }
  void DeleteLastLines(size_t count) override {
    Change();
    lines.resize(lines.size() - count);
  }
  void AppendLine(const std::string& line) override {
    Change();
    lines.push_back(line);
    journal_->Add(line);
  }
  void InsertFirstLine(const std::string& line) override {
    Change();
    lines.push_front(line);
    journal_->Add(line);
  }

  std::deque<std::string> lines;  // the GUI thread's
  int updates = 0;                // nesting of update mode
  int changesOutsideUpdate = 0;

 private:
  void Change() { changesOutsideUpdate += updates == 0; }

  const std::shared_ptr<ViewJournal> journal_;
};

class FakeGuiBridge : public TPGuiBridge {
 public:
  FakeGuiBridge() { SetGuiBridge(this); }
  ~FakeGuiBridge() override { SetGuiBridge(nullptr); }

  void ProcessMessages() override {}
  void WaitForInput(TPSteadyTime until) override { MainThreadMailbox()->Wait({}, true, until); }

  TPMessageAnswer ShowMessageBox(const TPMessageBox& box) override {
    if (onBox) onBox(box);
    std::lock_guard guard(lock_);
    boxes_.push_back(box);
    return answer_;
  }

  std::unique_ptr<TPLogView> CreateLogView(TPWindowHandle, bool) override {
    auto view = std::make_unique<FakeLogView>(journal_);
    std::lock_guard guard(lock_);
    view_ = view.get();
    return view;
  }

  bool PostToGuiThread(std::function<void()> work) override {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
    posted_.notify_all();
    return true;
  }

  // Runs the work queued so far on the calling thread; how many pieces ran.
  size_t RunPosted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard guard(lock_);
      work.swap(work_);
    }
    for (auto& piece : work) piece();
    return work.size();
  }

  // Whether work is queued within `limit`.
  bool WaitForPosted(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock guard(lock_);
    return posted_.wait_for(guard, limit, [this] { return !work_.empty(); });
  }

  // Runs posted work until `done` holds for the view; whether it did within `limit`.
  bool PumpUntil(const std::function<bool(const FakeLogView&)>& done,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(*View())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitForPosted(left)) return false;
      RunPosted();
    }
    return true;
  }

  size_t PostedCount() const {
    std::lock_guard guard(lock_);
    return work_.size();
  }
  void SetAnswer(TPMessageAnswer answer) {
    std::lock_guard guard(lock_);
    answer_ = answer;
  }
  std::vector<TPMessageBox> Boxes() const {
    std::lock_guard guard(lock_);
    return boxes_;
  }
  // The view made last; valid while its log keeps it (journal().OpenViews() > 0).
  FakeLogView* View() const {
    std::lock_guard guard(lock_);
    return view_;
  }
  const ViewJournal& Journal() const { return *journal_; }

  std::function<void(const TPMessageBox&)> onBox;  // set before use: called for each box

 private:
  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> work_;  // guarded by lock_
  std::vector<TPMessageBox> boxes_;         // guarded by lock_
  TPMessageAnswer answer_ = TPMessageAnswer::Ok;  // guarded by lock_
  FakeLogView* view_ = nullptr;             // guarded by lock_
  const std::shared_ptr<ViewJournal> journal_ = std::make_shared<ViewJournal>();
};

}  // namespace GuiTest
