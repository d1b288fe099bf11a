// Windows: the right passes to the process that owns the running instance's window, found by its class.
#include "desktop/foreground.h"

#include "desktop/window_class_windows.h"

#include <windows.h>

namespace pistavolo {

unsigned long window_owner_process() {
    HWND window = FindWindowW(window_class_name, nullptr);
    DWORD process = 0;
    if (window) GetWindowThreadProcessId(window, &process);
    return process;
}

void allow_running_instance_forward() {
    // No window yet (the instance is still starting): it shows its window itself once ready.
    const DWORD process = window_owner_process();
    if (process != 0 && process != GetCurrentProcessId()) AllowSetForegroundWindow(process);
}

}  // namespace pistavolo
