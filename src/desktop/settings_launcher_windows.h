#pragma once
// Windows only: the settings pages are opened through the system shell.
#include <string>

namespace pistavolo {

// Asks the shell to open the settings page at `address` (ASCII, "ms-settings:..."); false when the shell
// reports an error.
bool open_settings_page(const std::string& address);

}  // namespace pistavolo
