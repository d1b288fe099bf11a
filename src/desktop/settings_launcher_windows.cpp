// Windows: opening a settings page through the system shell.
#ifdef _WIN32
#include "desktop/settings_launcher_windows.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace pistavolo {

bool open_settings_page(const std::string& address) {
    // The shell may hand the address over through COM, which this worker thread has not set up.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOA request{};
    request.cbSize = sizeof request;
    // NOASYNC: finish the hand-over before returning, the thread may go back to its pool at once.
    // FLAG_NO_UI: the operator gets our own message instead of the shell's error box.
    request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = "open";
    request.lpFile = address.c_str();
    request.nShow = SW_SHOWNORMAL;
    const bool opened = ShellExecuteExA(&request) != FALSE;
    if (SUCCEEDED(com)) CoUninitialize();
    return opened;
}

}  // namespace pistavolo
#endif
