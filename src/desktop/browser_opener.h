#pragma once
// The system's default web browser. What it opens goes to the system's opener as an argument only and nothing
// prints it: no library's "cannot open" message reaches our output or the system journal. An argument is
// readable by every local user, so the management page's address is never given here: the window opens the
// launch page's file instead (launch_page.h). One implementation file per platform.
#include <string>

namespace pistavolo {

// Opens `target`, a web address or the path of an HTML file, in the default browser; false when no browser
// could be started. Throws std::runtime_error when the system fails in another way.
bool open_in_default_browser(const std::string& target);

}  // namespace pistavolo
