#pragma once
// The XML files the program reads, from the user and from devices: loaded read-only with the
// store's own lines on a failed read kept to the log, and the cause of a file that did not load
// in the user's language with the parser's or the system's text as it is, for the one message
// that names the file.
#include <memory>
#include <string>

#include "Common/Xml/TPXMLConfig.h"

namespace Morvane {

// Why a read that ended as `outcome` gave no document: "it is not well-formed XML (error)" or
// "it cannot be read (error)"; without the parentheses when `error` is empty.
std::string XmlReadCause(Common::TPXMLReadOutcome outcome, const std::string& error);
// Why the last document that `loaded` read gave none.
std::string XmlReadCause(Common::TPXMLConfig& loaded);

// Why there is no file to read at `path` (links followed): there is no file of that name, it is a
// folder, a FIFO, socket or device (named for what it is), or it cannot be looked at (with the
// system's reason); empty when there is a regular file.
std::string NoFileCause(const std::string& path);

// The document of the file at `path`, read-only; null when there is no regular file (NoFileCause;
// a FIFO, socket or device is never opened) or it does not load, and then why in `cause`.
std::unique_ptr<Common::TPXMLConfig> LoadXmlFile(const std::string& path, std::string& cause);

}  // namespace Morvane
