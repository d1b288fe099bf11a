#pragma once
// The system's default web browser. The address it opens holds the admin token, so it goes to the system's
// opener as an argument only and nothing prints it: no library's "cannot open" message reaches our output or
// the system journal. One implementation file per platform.
#include <string>

namespace pistavolo {

// Opens `url` in the default browser; false when no browser could be started. Throws std::runtime_error when
// the system fails in another way.
bool open_in_default_browser(const std::string& url);

}  // namespace pistavolo
