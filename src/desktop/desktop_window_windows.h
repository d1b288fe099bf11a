#pragma once
// The desktop window drawn with plain Win32 controls.
#include "desktop/window_controller.h"

#include <windows.h>

#include <map>
#include <memory>

namespace pistavolo {

// Identifiers of the window's controls.
namespace window_control {
inline constexpr int heading = 101;
inline constexpr int status = 102;
inline constexpr int open = 103;
inline constexpr int install = 104;
inline constexpr int close = 105;
}  // namespace window_control

class Win32DesktopWindow : private WindowView {
public:
    // Creates the window hidden. Fills in what `setup` leaves empty: message boxes over this window, its
    // timers, the default browser through the Windows shell.
    explicit Win32DesktopWindow(WindowSetup setup);
    ~Win32DesktopWindow();
    Win32DesktopWindow(const Win32DesktopWindow&) = delete;
    Win32DesktopWindow& operator=(const Win32DesktopWindow&) = delete;

    HWND handle() const { return window_; }
    WindowController& controller() { return *controller_; }
    void show();

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle_message(UINT message, WPARAM w, LPARAM l);
    void lay_out();
    int scaled(int pixels) const;
    // Fonts and sizes for the window's present DPI.
    void apply_dpi(int dpi);
    // The outer size for a client area of `width` by `height` at the present DPI.
    SIZE outer_size(int width, int height) const;
    // The button that Enter activates: the focused one, else the open button while it is enabled.
    HWND default_button() const;
    void mark_default(HWND button);
    void restore_focus();

    void set_status(const std::string& text) override;
    void set_open_enabled(bool enabled) override;
    void set_install_enabled(bool enabled) override;
    void bring_forward() override;
    void hide_for_good() override;

    HWND window_ = nullptr;
    HWND heading_ = nullptr;
    HWND status_ = nullptr;
    HWND open_button_ = nullptr;
    HWND install_button_ = nullptr;  // never on Windows today; kept so the layout follows the controller
    HWND close_button_ = nullptr;
    HFONT text_font_ = nullptr;
    HFONT heading_font_ = nullptr;
    HWND last_focus_ = nullptr;  // the control that had the focus when the window was last deactivated
    int dpi_ = 96;
    UINT_PTR next_timer_ = 1;
    std::map<UINT_PTR, std::function<void()>> timers_;
    std::unique_ptr<WindowController> controller_;
};

// Modal boxes titled "Pistavolo PC" but for the confirmation, over `owner` (none at start-up).
MessageBoxes win32_message_boxes(HWND owner);

}  // namespace pistavolo
