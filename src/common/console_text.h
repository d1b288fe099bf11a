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

namespace pistavolo {

// UTF-8 text for the standard error stream: on a Windows console it becomes the console's own code page (an
// OEM one such as 850 unless changed), so that accents show as accents; into a file or a pipe, and on other
// systems, it stays UTF-8.
std::string for_error_console(std::string_view utf8);

// The operating system's text for an error, in UTF-8. On Windows the system's own texts come through the wide
// API (the narrow one answers in the ANSI code page, which a console does not use).
std::string system_error_text(int code);

}  // namespace pistavolo
