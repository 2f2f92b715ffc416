#pragma once
// Start-up: registers the MESSAGES tables of the core runtime's units with the message
// catalogue. Called once, on the main thread, before the texts are needed.
void RegisterCommonMessageTables();
