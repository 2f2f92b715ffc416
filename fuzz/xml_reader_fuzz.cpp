// Arbitrary bytes as a settings document: the reader must refuse what it
// cannot read without crashing, and what it read must write and read back to
// an equal tree (names, values, attributes and children, in order).
// Smaller limits than the program's let the fuzzer reach the refusals quickly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "FuzzSupport.h"

namespace {

constexpr Common::SPXMLReadLimits kFuzzLimits{.maxDocumentBytes = 1 << 20, .maxDepth = 100};

using Common::TPXMLNode;

// The children of a node in order, each walk step one step.
std::vector<TPXMLNode*> Children(TPXMLNode* node) {
  std::vector<TPXMLNode*> children;
  for (TPXMLNode* child = node->InternalGetFirstChild(false); child; child = node->InternalGetNextChild(child, false))
    children.push_back(child);
  return children;
}

bool EqualTrees(TPXMLNode* first, TPXMLNode* second) {
  if (first->GetMyName() != second->GetMyName() || first->GetMyValue() != second->GetMyValue()) return false;
  const int32_t attributes = first->InternalGetAttributeCount(false);
  if (attributes != second->InternalGetAttributeCount(false)) return false;
  for (int32_t index = 0; index < attributes; ++index) {
    if (first->InternalGetAttributeName(index, false) != second->InternalGetAttributeName(index, false) ||
        first->InternalGetAttributeValue(index, false) != second->InternalGetAttributeValue(index, false))
      return false;
  }
  const std::vector<TPXMLNode*> mine = Children(first);
  const std::vector<TPXMLNode*> theirs = Children(second);
  if (mine.size() != theirs.size()) return false;
  for (size_t index = 0; index < mine.size(); ++index) {
    if (!EqualTrees(mine[index], theirs[index])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Common::SetXMLReadLimits(kFuzzLimits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPXMLConfig config({});
  if (!config.LoadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  Common::TPMemoryStream written;
  if (!config.InternalStoreToStream(nullptr, &written, true, false)) FuzzSupport::Fail();
  Common::TPXMLConfig again({});
  if (!again.LoadFromString(std::string(reinterpret_cast<const char*>(written.Memory()), written.Size())) ||
      !EqualTrees(config.Root(), again.Root()))
    FuzzSupport::Fail();
  return 0;
}
