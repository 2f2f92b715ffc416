#include "Common/CommonMessages.h"

#include "Common/MessageBoxes.h"
#include "Common/TPLog.h"

void RegisterCommonMessageTables() {
  RegisterLogMessages();
  RegisterMessageBoxMessages();
}
