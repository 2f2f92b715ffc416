// Copy and merge of node trees, also between two settings files.
#include <string>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Platform/OsThread.h"

namespace Common {

namespace {

constexpr unsigned kLockRetryMs = 1;

}  // namespace

void TPXMLNode::LockNodeConfigs(TPXMLNode* target, TPXMLNode* source) {
  TPCriticalSection& targetLock = target->owner_->NodeLock();
  if (!source || source->owner_ == target->owner_) {
    targetLock.Lock();
    return;
  }
  TPCriticalSection& sourceLock = source->owner_->NodeLock();
  while (true) {
    targetLock.Lock();
    if (sourceLock.TryLock()) return;
    targetLock.Unlock();
    SleepMilliseconds(kLockRetryMs);
  }
}

void TPXMLNode::UnlockNodeConfigs(TPXMLNode* target, TPXMLNode* source) {
  if (source && source->owner_ != target->owner_) source->owner_->NodeLock().Unlock();
  target->owner_->NodeLock().Unlock();
}

bool TPXMLNode::CopyFromNode(TPXMLNode* target, TPXMLNode* source, bool update) {
  if (!target) return false;
  return GuardCall("TPXMLNode::CopyFromNode", false, [&] {
    LockNodeConfigs(target, source);
    struct Release {
      TPXMLNode* target;
      TPXMLNode* source;
      ~Release() { UnlockNodeConfigs(target, source); }
    } release{target, source};
    return update ? InternalUpdateFromNode(target, source) : InternalCopyFromNode(target, source);
  });
}

bool TPXMLNode::InternalCopyFromNode(TPXMLNode* target, TPXMLNode* source) {
  return GuardCall("TPXMLNode::InternalCopyFromNode", false,
                   [&] { return target && !Overlap(target, source) && CopyTree(target, source); });
}

bool TPXMLNode::InternalUpdateFromNode(TPXMLNode* target, TPXMLNode* source) {
  return GuardCall("TPXMLNode::InternalUpdateFromNode", false,
                   [&] { return target && !Overlap(target, source) && MergeTree(target, source); });
}

// Whether `inner` is `outer` or lies below it.
bool TPXMLNode::IsWithin(const TPXMLNode* inner, const TPXMLNode* outer) {
  for (const TPXMLNode* node = inner; node; node = node->parent_) {
    if (node == outer) return true;
  }
  return false;
}

// A copy into the source's own subtree (or out of the target's) would free
// what it reads or grow what it walks: such a call is refused.
bool TPXMLNode::Overlap(TPXMLNode* target, TPXMLNode* source) {
  if (!source || source->owner_ != target->owner_) return false;
  if (!IsWithin(target, source) && !IsWithin(source, target)) return false;
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0,
            "Settings node %s not copied: source and target are the same node or one lies below the other",
            std::string(target->Name()).c_str());
  return true;
}

bool TPXMLNode::CopyTree(TPXMLNode* target, TPXMLNode* source) {
  target->InternalClear(true);
  if (!source) return true;
  target->InternalSetMyValue(source->InternalGetMyValue(true), true);
  const int32_t count = source->InternalGetAttributeCount(true);
  for (int32_t index = 0; index < count; ++index) {
    target->InternalSetAttribute(source->InternalGetAttributeName(index, true).c_str(),
                                 source->InternalGetAttributeValue(index, true), true);
  }
  return target->CopyChildren(source, nullptr);
}

// Appends a copy of each child of the source that is not in `skipped` (null: none).
bool TPXMLNode::CopyChildren(TPXMLNode* source, const TPXMLNodeSet* skipped) {
  for (TPXMLNode* child : source->children_) {
    if (skipped && skipped->contains(child)) continue;
    TPXMLNode* copy = InternalAddChild(child->GetMyName().c_str(), true);
    if (!copy || !CopyTree(copy, child)) return false;
  }
  return true;
}

bool TPXMLNode::MergeTree(TPXMLNode* target, TPXMLNode* source) {
  if (!source) {
    target->InternalClear(true);
    return true;
  }
  target->InternalSetMyValue(source->InternalGetMyValue(true), true);
  while (target->InternalGetAttributeCount(true) > 0) target->InternalDelAttribute(0, true);
  const int32_t count = source->InternalGetAttributeCount(true);
  for (int32_t index = 0; index < count; ++index) {
    target->InternalSetAttribute(source->InternalGetAttributeName(index, true).c_str(),
                                 source->InternalGetAttributeValue(index, true), false);
  }
  TPXMLNodeSet handledSources;
  if (!target->MergeChildren(source, handledSources) || !target->CopyChildren(source, &handledSources)) return false;
  target->OrderChildrenLike(source);
  return true;
}

// Pairs the k-th child named N of this node with the k-th child named N of
// the source and merges each pair; children without a partner are deleted.
// The partners found are added to `handledSources`.
bool TPXMLNode::MergeChildren(TPXMLNode* source, TPXMLNodeSet& handledSources) {
  TPXMLNodeSet handled;
  TPXMLNode* child = InternalGetFirstChild(true);
  while (child) {
    TPXMLNode* next = InternalGetNextChild(child, true);
    if (!handled.insert(child).second) {
      child = next;
      continue;
    }
    TPXMLNode* partner = source->GetChild(child->GetMyName().c_str());
    if (!partner) {
      RemoveChild(child);
      child = next;
      continue;
    }
    for (TPXMLNode* mine = child; mine;) {
      TPXMLNode* following = mine->GetNextSameSibling();
      handled.insert(mine);
      if (partner) {
        handledSources.insert(partner);
        if (!MergeTree(mine, partner)) return false;
        partner = partner->GetNextSameSibling();
      } else {
        RemoveChild(mine);
      }
      mine = following;
    }
    child = InternalGetNextChild(child, true);
  }
  return true;
}

// Puts the children into the order of the source's children, matching names
// first come, first placed.
void TPXMLNode::OrderChildrenLike(TPXMLNode* source) {
  TPXMLNodeList ordered;
  for (TPXMLNode* wanted : source->children_) {
    const auto cell = FindChildCell(wanted->Name());
    if (cell != children_.end()) ordered.splice(ordered.end(), children_, cell);
  }
  ordered.splice(ordered.end(), children_);
  children_.swap(ordered);
  owner_->TreeChanged();
}

}  // namespace Common
