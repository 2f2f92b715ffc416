/*
 * Registers the log, message box and value buffer message tables in one call.
 */
#include "Common/CommonMessages.h"

#include "Common/MessageBoxes.h"
#include "Common/TPLog.h"
#include "Common/TPValueBuffer.h"

void RegisterCommonMessageTables() {
  RegisterLogMessages();
  RegisterMessageBoxMessages();
  Common::RegisterValueBufferMessages();
}
