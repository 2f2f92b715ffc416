#pragma once
// What a value does with a payload object (markers, block-time, spectrum,
// block-bool, characteristic and classification-counter values) by its type:
// delete, copy, compare and size it. Used by TPValue only.
#include <cstdint>

#include "Common/Values/TPValue.h"

namespace Client {

// Types 10, 12, 13, 14, 19 and 20.
bool IsPayloadObjectType(TPValueType type);
void DeletePayloadObject(TPValueType type, void* object);
// A deep copy by the class's copy constructor; null without memory.
void* CopyPayloadObject(TPValueType type, const void* object);
bool IsEqualPayloadObject(TPValueType type, const void* a, const void* b);
// The bytes the object's record takes now (markers in the 8-bit form).
int64_t PayloadObjectSize(TPValueType type, const void* object);

}  // namespace Client
