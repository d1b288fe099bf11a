#pragma once
// What the Qt window asks of the system before Qt starts.

namespace pistavolo {

// Called before the QApplication exists. On Linux, a platform named in QT_QPA_PLATFORM without xcb (a Wayland
// session's "wayland") gets xcb as its fallback: the packaged build carries only the xcb platform plugin, and
// every Wayland desktop runs X11 programs through XWayland. Nothing on macOS.
void prepare_qt_platform();

}  // namespace pistavolo
