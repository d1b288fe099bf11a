// Windows: the shell's opener for web addresses.
#include "desktop/browser_opener.h"

#include "common/utf16_windows.h"

#include <windows.h>

#include <shellapi.h>

#include <stdexcept>

namespace pistavolo {

bool open_in_default_browser(const std::string& target) {
    // The browser may be a process that runs already (a new tab of it): which one takes the page is not known
    // here, so any may come forward this once. Windows only lets a program that may take the foreground itself
    // pass the right on.
    AllowSetForegroundWindow(ASFW_ANY);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    // No program is associated with web addresses: there is no browser to start.
    if (result == SE_ERR_NOASSOC || result == SE_ERR_ASSOCINCOMPLETE || result == ERROR_FILE_NOT_FOUND) return false;
    throw std::runtime_error("the shell could not open the page");
}

}  // namespace pistavolo
