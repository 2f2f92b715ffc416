/*
 * Builds, searches, walks and prunes a settings tree whose nodes each hold name and value in one
 * string and their children in an ordered list of raw pointers. Public and `Internal` operations
 * take the owner's node lock unless told it is held, then work through small helpers that do no
 * locking themselves. New children come from AppendChild and deleted ones go through
 * DeleteChildAt, which also tells the owner about the change. A walk starts with
 * InternalGetFirstChild and feeds each result back to InternalGetNextChild, which steps on from a
 * position remembered per thread, or searches the list when that position no longer fits.
 */
#include "Common/Xml/TPXMLNode.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLLocks.h"

namespace Common {

namespace {

// The calling thread's place in its last walk over a node's children. The
// position is used only while the parent is the same node and its tree has
// not lost a node since (the owner's change stamp), so it never refers to a
// freed cell.
struct RememberedChild {
  // Null means nothing is remembered and the other fields are ignored, so forgetting clears this
  // field alone.
  TPXMLNode* child = nullptr;
  TPXMLNode* parent = nullptr;
  TPXMLNodeList::iterator position{};
  uint64_t stamp = 0;
};

// There is one slot per thread, so a nested walk over another node's children displaces the outer
// position; the outer walk's next step then costs a linear search but still gives the right child.
thread_local RememberedChild remembered;

}  // namespace

// Each destructor calls back into the owner, so the owner must still be alive when its nodes are
// deleted.
TPXMLNode::~TPXMLNode() { owner_->RemoveCachedNode(this); }

void TPXMLNode::DeleteTree(TPXMLNode* node) {
  if (!node) return;
  // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. For A with
  // children B and C, A is popped, B and C are pushed, A is deleted, then C and B follow.
  std::vector<TPXMLNode*> pending{node};
  while (!pending.empty()) {
    TPXMLNode* next = pending.back();
    pending.pop_back();
    // The child pointers must be copied out before the delete, as the list goes with its node.
    pending.insert(pending.end(), next->children_.begin(), next->children_.end());
    next->children_.clear();
    delete next;
    ForgetRememberedChild();
  }
}

void TPXMLNode::ForgetRememberedChild() { remembered.child = nullptr; }

bool TPXMLNode::HasName(std::string_view name) const {
  // The length test keeps the value out of the match: with the name "port" and the value "8080",
  // text_ is "port8080", and "port8" fails because 5 is not 4.
  return nameLength_ == static_cast<int32_t>(name.size()) && std::memcmp(text_.data(), name.data(), name.size()) == 0;
}

TPXMLNodeList::iterator TPXMLNode::FindChildCell(std::string_view name) {
  return std::find_if(children_.begin(), children_.end(), [name](TPXMLNode* child) { return child->HasName(name); });
}

TPXMLNode* TPXMLNode::AppendChild(std::string_view name) {
  // Until release() this holder frees the node if storing the name or linking it throws. It needs
  // DeleteTree as its deleter because the node's destructor is private.
  std::unique_ptr<TPXMLNode, void (*)(TPXMLNode*)> node(new TPXMLNode(owner_, this), &TPXMLNode::DeleteTree);
  node->text_ = name;
  node->nameLength_ = static_cast<int32_t>(name.size());
  // Appending does not move the tree stamp: a std::list insertion leaves positions remembered by
  // other threads valid.
  children_.push_back(node.get());
  owner_->MarkModified();
  ForgetRememberedChild();
  return node.release();
}

void TPXMLNode::DeleteChildAt(TPXMLNodeList::iterator cell) {
  // The pointer is read first because erase invalidates the cell, and the list itself does not
  // delete the node.
  TPXMLNode* child = *cell;
  if (remembered.child == child) remembered.child = nullptr;
  children_.erase(cell);
  DeleteTree(child);
  // The new stamp invalidates positions remembered by other threads, whose slots cannot be reached
  // from here.
  owner_->TreeChanged();
  owner_->MarkModified();
}

void TPXMLNode::SetValueBytes(std::string_view value) {
  // Cuts the string back to the name before appending, so "port8080" given "25" becomes "port25".
  // Marking the owner modified is left to the callers.
  text_.resize(nameLength_);
  text_ += value;
}

// ---- Name and value ----

std::string TPXMLNode::GetMyName() {
  return GuardCall("TPXMLNode::GetMyName", std::string(), [&] {
    TPXMLSharedEntry entry(owner_->NodeLock());
    // Returns a copy, since a view into text_ could dangle once the lock is released.
    return std::string(Name());
  });
}

void TPXMLNode::SetMyName(const std::string& name) {
  GuardCall("TPXMLNode::SetMyName", [&] {
    const std::string_view cut = CutAtNul(name);
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    // Only the name bytes are exchanged and the value moves along: "port8080" renamed to "p"
    // becomes "p8080". The length must change under the same lock, as it marks where the value
    // begins.
    text_.replace(0, nameLength_, cut);
    nameLength_ = static_cast<int32_t>(cut.size());
    owner_->MarkModified();
  });
}

std::string TPXMLNode::GetMyValue() { return InternalGetMyValue(false); }

std::string TPXMLNode::InternalGetMyValue(bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetMyValue", std::string(), [&] {
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    const std::string_view value = Value();
    return Utf8ToAnsi(value.data(), value.size());
  });
}

void TPXMLNode::InternalSetMyValue(const std::string& value, bool lockHeld) {
  GuardCall("TPXMLNode::InternalSetMyValue", [&] {
    // Converted before locking to keep the exclusive section short; the string must outlive the
    // view cut from it.
    const std::string utf8 = AnsiStringToUtf8(value);
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    SetValueBytes(CutAtNul(utf8));
    owner_->MarkModified();
  });
}

// ---- Children ----

TPXMLNode* TPXMLNode::GetChild(const char* name) { return GetChild(name, false); }

TPXMLNode* TPXMLNode::GetChild(const char* name, bool create) {
  return GuardCall("TPXMLNode::GetChild", nullptr, [&]() -> TPXMLNode* {
    const std::string_view wanted = NameOf(name);
    {
      // This scope ends the shared lock before the exclusive one is requested below; another
      // thread may add the child in between, hence the second search.
      TPXMLSharedEntry entry(owner_->NodeLock());
      const auto cell = FindChildCell(wanted);
      if (cell != children_.end()) return *cell;
    }
    if (!create || wanted.empty()) return nullptr;
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    const auto cell = FindChildCell(wanted);
    if (cell != children_.end()) return *cell;
    return AppendChild(wanted);
  });
}

TPXMLNode* TPXMLNode::InternalGetFirstChild(bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetFirstChild", nullptr, [&]() -> TPXMLNode* {
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    TPXMLNode* first = nullptr;
    if (!children_.empty()) {
      first = children_.front();
      remembered = {first, this, children_.begin(), owner_->TreeStamp()};
    }
    remembered.child = first;
    return first;
  });
}

TPXMLNode* TPXMLNode::InternalGetNextChild(TPXMLNode* child, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalGetNextChild", nullptr, [&]() -> TPXMLNode* {
    if (!child) {
      // A null child ends the walk without taking the lock.
      remembered.child = nullptr;
      return nullptr;
    }
    TPXMLSharedEntry entry(owner_->NodeLock(), lockHeld);
    const uint64_t stamp = owner_->TreeStamp();
    const bool known = child == remembered.child && remembered.parent == this && remembered.stamp == stamp;
    // The child is only compared by address here, so one that is not in this list is never
    // dereferenced; the search then yields the end and the result is null.
    auto cell = known ? remembered.position : std::find(children_.begin(), children_.end(), child);
    TPXMLNode* next = nullptr;
    if (cell != children_.end() && ++cell != children_.end()) {
      next = *cell;
      remembered = {next, this, cell, stamp};
    }
    remembered.child = next;
    return next;
  });
}

int32_t TPXMLNode::GetChildCount() {
  return GuardCall("TPXMLNode::GetChildCount", 0, [&] {
    TPXMLSharedEntry entry(owner_->NodeLock());
    return static_cast<int32_t>(children_.size());
  });
}

// parent_ is const, so it can be read before the lock is taken.
TPXMLNode* TPXMLNode::GetNextSibling() { return parent_ ? parent_->InternalGetNextChild(this, false) : nullptr; }

TPXMLNode* TPXMLNode::GetNextSameSibling() {
  return GuardCall("TPXMLNode::GetNextSameSibling", nullptr, [&]() -> TPXMLNode* {
    if (!parent_) return nullptr;
    // One shared lock spans all steps, so the inner calls pass true. From the first of the
    // children a, b, a the loop skips b and returns the second a.
    TPXMLSharedEntry entry(owner_->NodeLock());
    TPXMLNode* next = this;
    do {
      next = parent_->InternalGetNextChild(next, true);
    } while (next && !next->HasName(Name()));
    return next;
  });
}

TPXMLNode* TPXMLNode::InternalAddChild(const char* name, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalAddChild", nullptr, [&]() -> TPXMLNode* {
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    const std::string_view wanted = NameOf(name);
    return wanted.empty() ? nullptr : AppendChild(wanted);
  });
}

TPXMLNode* TPXMLNode::NewChild(const char* name, const char* value) {
  return GuardCall("TPXMLNode::NewChild", nullptr, [&]() -> TPXMLNode* {
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    const std::string_view wanted = NameOf(name);
    if (wanted.empty()) return nullptr;
    TPXMLNode* child = AppendChild(wanted);
    // A null value becomes the empty text. AppendChild has already marked the owner modified.
    child->SetValueBytes(NameOf(value));
    return child;
  });
}

bool TPXMLNode::RemoveChild(const char* name) {
  return GuardCall("TPXMLNode::RemoveChild", false, [&] {
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    const auto cell = FindChildCell(NameOf(name));
    if (cell == children_.end()) return false;
    DeleteChildAt(cell);
    return true;
  });
}

bool TPXMLNode::RemoveChild(TPXMLNode* child) {
  return GuardCall("TPXMLNode::RemoveChild", false, [&] {
    TPXMLExclusiveEntry entry(owner_->NodeLock());
    // Searching by address confirms that the node is a direct child before anything is deleted; a
    // deeper descendant gives false.
    const auto cell = std::find(children_.begin(), children_.end(), child);
    if (!child || cell == children_.end()) return false;
    DeleteChildAt(cell);
    return true;
  });
}

bool TPXMLNode::InternalRemoveChild(int32_t index, bool lockHeld) {
  return GuardCall("TPXMLNode::InternalRemoveChild", false, [&] {
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    if (index < 0 || index >= static_cast<int32_t>(children_.size())) return false;
    DeleteChildAt(std::next(children_.begin(), index));
    return true;
  });
}

void TPXMLNode::InternalClear(bool lockHeld) {
  GuardCall("TPXMLNode::InternalClear", [&] {
    // The attribute deletion below passes true because the lock is held by now, either through
    // this entry or by the caller.
    TPXMLExclusiveEntry entry(owner_->NodeLock(), lockHeld);
    while (!children_.empty()) DeleteChildAt(children_.begin());
    while (attributes_ && !attributes_->empty()) InternalDelAttribute(0, true);
    text_.resize(nameLength_);
    owner_->MarkModified();
  });
}

}  // namespace Common
