/*
 * Gathers the registration calls of three units, so that start-up makes a single call.
 */
#include "Common/ValueStreams/CommonMessages.h"

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPLog.h"
#include "Common/ValueStreams/TPValueBuffer.h"

void RegisterCommonMessageTables() {
  RegisterLogMessages();
  RegisterMessageBoxMessages();
  Common::RegisterValueBufferMessages();
}
