#include "Common/TPMeanValueBuffer.h"

// Block values while aggregating. The block payload classes are not part of
// this library yet, so block values are refused here for now.

namespace Common {

using Client::SPGroupSettings;
using Client::TPValue;

bool TPMeanValueBuffer::AddBlockTime(TPValue* value, const SPGroupSettings&) {
  TPValue::Release(value);
  return false;
}

bool TPMeanValueBuffer::AddBlockBool(TPValue* value, const SPGroupSettings&) {
  TPValue::Release(value);
  return false;
}

TPValue* TPMeanValueBuffer::BlockLastValue(const TPValue&) { return nullptr; }

}  // namespace Common
