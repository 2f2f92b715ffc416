#pragma once
// The program's message boxes. A box is shown through the GUI bridge when a person can
// answer it. When no one can (no GUI, or no display), it is written to stderr and logged
// instead, and a question takes its default answer, which is logged too; these log entries
// never ask for a box themselves. Any thread; a shown box holds its caller until answered.
// No FindOwnTopWindow: which window of the program owns a box is the bridge's choice (the Qt
// shell: its main form), as the core has no windows. No EnablePrivilege: a process here holds
// no named privileges to switch on; their one user, FlushSystemFileCache, answers false.
#include <string>

#include "Platform/GuiBridge.h"

// Shows the box, or reports it as above. `isLogEntry`: the text is a log entry already and
// is not logged again. Returns the answer given or taken (Ok for a box without question).
TPMessageAnswer ShowOrReportMessageBox(const TPMessageBox& box, bool isLogEntry);

// An error box captioned with the translation of "MessageCaptionError" (a single blank before
// the captions are registered).
void ShowErrorMessage(const std::string& text);

// A Yes/No question captioned like the error box with "MessageCaptionConfirmation"; No is
// the default button with `defaultNo`. True when the answer is Yes.
bool AskConfirmation(const std::string& text, bool defaultNo);

// Start-up: registers the captions and the memo button texts with the message catalogue.
void RegisterMessageBoxMessages();
