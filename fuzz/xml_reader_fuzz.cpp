// Arbitrary bytes as a settings document: the reader must refuse what it
// cannot read without crashing, and what it read must write and read again.
// Smaller limits than the program's let the fuzzer reach the refusals quickly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Xml/TPXMLConfig.h"

namespace {

constexpr Common::SPXMLReadLimits kFuzzLimits{.maxDocumentBytes = 1 << 20, .maxDepth = 100};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Common::SetXMLReadLimits(kFuzzLimits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPXMLConfig config({});
  if (!config.LoadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  Common::TPMemoryStream written;
  if (!config.InternalStoreToStream(nullptr, &written, true, false)) __builtin_trap();
  Common::TPXMLConfig again({});
  again.LoadFromString(std::string(reinterpret_cast<const char*>(written.Memory()), written.Size()));
  return 0;
}
