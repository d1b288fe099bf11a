#pragma once
// The text that a console program writes into a pipe, as UTF-8. Windows console programs (PowerShell, whoami)
// write in the console's code page, the OEM one such as 850 or 437, not in UTF-8; on other systems the tools
// write UTF-8 already. One implementation file per platform.
#include <string>
#include <string_view>

namespace pistavolo {

// `code_page` 0 means the one a new console gets, the system's OEM code page; only Windows reads it.
std::string console_output_to_utf8(std::string_view output, unsigned code_page = 0);

}  // namespace pistavolo
