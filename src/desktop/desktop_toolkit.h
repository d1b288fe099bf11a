#pragma once
// The window toolkit of the desktop program: Qt on Linux and macOS, plain Win32 on Windows. Exactly one
// implementation is built; the program's start-up and everything the window decides are shared.
#include "desktop/window_controller.h"

#include <functional>
#include <memory>

namespace pistavolo {

class DesktopToolkit {
public:
    virtual ~DesktopToolkit() = default;

    // Modal boxes for the start-up, before the window exists.
    virtual MessageBoxes message_boxes() = 0;
    // Builds the window and shows it, calls `shown`, polls the desktop events and runs the toolkit's event
    // loop until the window has ended. What `setup` leaves empty, the toolkit fills in with its own.
    virtual void run_window(WindowSetup setup, const std::function<void()>& shown) = 0;
};

// Starts the toolkit; its first window stays hidden until run_window shows it.
std::unique_ptr<DesktopToolkit> start_desktop_toolkit(int& argc, char** argv);

}  // namespace pistavolo
