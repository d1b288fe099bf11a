// Windows: the right passes to the process that owns the running instance's window, found by its class.
#include "desktop/foreground.h"

#include "desktop/window_class_windows.h"

#include <windows.h>

namespace pistavolo {

void allow_running_instance_forward() {
    // Not there yet (the instance is still starting): it shows its window itself once ready.
    HWND window = FindWindowW(window_class_name, nullptr);
    if (!window) return;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != 0 && process != GetCurrentProcessId()) AllowSetForegroundWindow(process);
}

}  // namespace pistavolo
