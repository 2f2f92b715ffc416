#pragma once
// Whether an X server answers at a display name, before a toolkit tries it and reports its own
// failure. The name has $DISPLAY's form "[protocol/][host]:number[.screen]": an empty host (or
// "unix") is the local server's socket, abstract or in /tmp/.X11-unix, any other host TCP port
// 6000 + number. The check only connects and closes: no authentication, no protocol. Any thread.
#include <string>

namespace Platform {

// False when nothing accepts a connection where `display` points, and for an empty or
// unreadable name; true when something does, and for a form this check does not know (a socket
// path, DECnet), which the caller then leaves to the toolkit. A TCP host gets a few seconds.
bool X11DisplayAnswers(const std::string& display);

}  // namespace Platform
