#include "desktop/desktop_window_windows.h"

#include "common/utf16_windows.h"
#include "desktop/browser_opener.h"
#include "desktop/desktop_toolkit.h"
#include "desktop/window_class_windows.h"

#include <commctrl.h>
#include <objbase.h>

#include <stdexcept>

namespace pistavolo {

namespace {

// The brand icon in the executable's resources (none in test programs: the system's generic icon then).
constexpr int brand_icon = 1;

constexpr int client_width = 430;
constexpr int client_height = 320;
constexpr int minimum_width = 400;
constexpr int minimum_height = 300;
constexpr int margin = 24;
constexpr int status_width = 375;
constexpr int button_height = 30;

HFONT make_font(int points, int dpi, bool bold) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    LOGFONTW font{};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        font = metrics.lfMessageFont;
    } else {
        lstrcpynW(font.lfFaceName, L"Segoe UI", LF_FACESIZE);
    }
    font.lfHeight = -MulDiv(points, dpi, 72);
    font.lfWidth = 0;
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    return CreateFontIndirectW(&font);
}

// Width and height of `text` in `font`, wrapped at `width` when it is given.
SIZE measure(HWND control, HFONT font, int width = 0) {
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    HDC context = GetDC(control);
    HGDIOBJ previous = SelectObject(context, font);
    RECT bounds{0, 0, width > 0 ? width : 10000, 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    DrawTextW(context, text.c_str(), -1, &bounds, format);
    SelectObject(context, previous);
    ReleaseDC(control, context);
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

HICON load_icon(int metric_x, int metric_y) {
    const auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(brand_icon),
                                                    IMAGE_ICON, GetSystemMetrics(metric_x), GetSystemMetrics(metric_y),
                                                    LR_DEFAULTCOLOR | LR_SHARED));
    return icon ? icon : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

void register_window_class() {
    static const bool registered = [] {
        WNDCLASSEXW description{};
        description.cbSize = sizeof(description);
        description.lpfnWndProc = DefWindowProcW;
        description.hInstance = GetModuleHandleW(nullptr);
        description.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        description.hIcon = load_icon(SM_CXICON, SM_CYICON);
        description.hIconSm = load_icon(SM_CXSMICON, SM_CYSMICON);
        description.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        description.lpszClassName = window_class_name;
        return RegisterClassExW(&description) != 0;
    }();
    if (!registered) throw std::runtime_error("window class not registered");
}

}  // namespace

MessageBoxes win32_message_boxes(HWND owner) {
    const std::wstring title = widen(window_text::title);
    MessageBoxes boxes;
    boxes.information = [owner, title](const std::string& text) {
        MessageBoxW(owner, widen(text).c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
    };
    boxes.error = [owner, title](const std::string& text) {
        MessageBoxW(owner, widen(text).c_str(), title.c_str(), MB_OK | MB_ICONERROR);
    };
    boxes.confirm = [owner](const std::string& title, const std::string& text) {
        return MessageBoxW(owner, widen(text).c_str(), widen(title).c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
    };
    return boxes;
}

Win32DesktopWindow::Win32DesktopWindow(WindowSetup setup) {
    register_window_class();
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    window_ = CreateWindowExW(0, window_class_name, widen(window_text::title).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
    if (!window_) throw std::runtime_error("window not created");
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32DesktopWindow::procedure));
    // The DPI of the monitor the window is on (the manifest makes the program aware of each monitor's own).
    const UINT dpi = GetDpiForWindow(window_);
    dpi_ = dpi > 0 ? static_cast<int>(dpi) : 96;
    const SIZE outer = outer_size(client_width, client_height);
    SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    text_font_ = make_font(9, dpi_, false);
    heading_font_ = make_font(19, dpi_, true);
    const auto control = [this](const wchar_t* kind, const char* text, DWORD style, int id, HFONT font) {
        HWND made = CreateWindowExW(0, kind, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                    nullptr);
        SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        return made;
    };
    heading_ = control(L"STATIC", window_text::heading, SS_LEFT | SS_NOPREFIX, window_control::heading, heading_font_);
    status_ = control(L"STATIC", window_text::starting, SS_LEFT | SS_NOPREFIX, window_control::status, text_font_);
    // BS_NOTIFY: the window learns which button has the focus, and marks it as the one Enter activates.
    constexpr DWORD button = BS_PUSHBUTTON | BS_NOTIFY | WS_TABSTOP;
    open_button_ = control(L"BUTTON", window_text::open_button, button, window_control::open, text_font_);
    EnableWindow(open_button_, FALSE);
    if (setup.install_shortcuts) {
        install_button_ =
            control(L"BUTTON", window_text::install_button, button, window_control::install, text_font_);
    }
    close_button_ = control(L"BUTTON", window_text::close_button, button, window_control::close, text_font_);

    if (!setup.boxes.information) setup.boxes = win32_message_boxes(window_);
    if (!setup.schedule) {
        setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            const UINT_PTR id = next_timer_++;
            timers_.emplace(id, std::move(work));
            SetTimer(window_, id, static_cast<UINT>(delay.count()), nullptr);
        };
    }
    if (!setup.open_browser) setup.open_browser = open_in_default_browser;
    controller_ = std::make_unique<WindowController>(std::move(setup), static_cast<WindowView&>(*this));
    lay_out();
}

Win32DesktopWindow::~Win32DesktopWindow() {
    if (window_) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (text_font_) DeleteObject(text_font_);
    if (heading_font_) DeleteObject(heading_font_);
}

void Win32DesktopWindow::show() {
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
}

int Win32DesktopWindow::scaled(int pixels) const { return MulDiv(pixels, dpi_, 96); }

SIZE Win32DesktopWindow::outer_size(int width, int height) const {
    RECT outer{0, 0, scaled(width), scaled(height)};
    AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)), static_cast<UINT>(dpi_));
    return SIZE{outer.right - outer.left, outer.bottom - outer.top};
}

void Win32DesktopWindow::apply_dpi(int dpi) {
    dpi_ = dpi;
    HFONT old_text = text_font_;
    HFONT old_heading = heading_font_;
    text_font_ = make_font(9, dpi_, false);
    heading_font_ = make_font(19, dpi_, true);
    for (HWND control : {status_, open_button_, install_button_, close_button_}) {
        if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(text_font_), TRUE);
    }
    SendMessageW(heading_, WM_SETFONT, reinterpret_cast<WPARAM>(heading_font_), TRUE);
    DeleteObject(old_text);
    DeleteObject(old_heading);
}

HWND Win32DesktopWindow::default_button() const {
    HWND focus = GetFocus();
    for (HWND button : {open_button_, install_button_, close_button_}) {
        if (button && focus == button && IsWindowEnabled(button)) return button;
    }
    return IsWindowEnabled(open_button_) ? open_button_ : nullptr;
}

// The default button wears the thicker border that tells which one Enter activates.
void Win32DesktopWindow::mark_default(HWND chosen) {
    for (HWND button : {open_button_, install_button_, close_button_}) {
        if (!button) continue;
        SendMessageW(button, BM_SETSTYLE, button == chosen ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    }
}

// Back to the control that had the focus before the window was left (Alt+Tab), else to the default button.
void Win32DesktopWindow::restore_focus() {
    HWND target = last_focus_ && IsChild(window_, last_focus_) && IsWindowEnabled(last_focus_) ? last_focus_
                                                                                                  : default_button();
    // With no button to take it (before ready), the window keeps the focus itself: without any focus Windows
    // would send the keys as system keys, and Esc would not reach the dialog manager.
    if (!target) target = window_;
    if (GetFocus() != target) SetFocus(target);
}

LRESULT CALLBACK Win32DesktopWindow::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Win32DesktopWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, w, l);
    return self->handle_message(message, w, l);
}

LRESULT Win32DesktopWindow::handle_message(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(w) == BN_CLICKED) {
            switch (LOWORD(w)) {
            case window_control::open: controller_->reopen(); return 0;
            case window_control::install: controller_->install(); return 0;
            case window_control::close: controller_->close(); return 0;
            // Esc, through the dialog manager: as the title bar's close, with its confirmation.
            case IDCANCEL: controller_->close(); return 0;
            // Enter with no button to activate.
            case IDOK: return 0;
            default: break;
            }
        }
        if (HIWORD(w) == BN_SETFOCUS) mark_default(reinterpret_cast<HWND>(l));
        break;
    case DM_GETDEFID:
        // The dialog manager (IsDialogMessage in the message loop) asks which button Enter activates.
        if (HWND button = default_button()) return MAKELRESULT(GetDlgCtrlID(button), DC_HASDEFID);
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(w) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(window_, focus)) last_focus_ = focus;
        } else {
            restore_focus();
        }
        return 0;
    case WM_SETFOCUS:
        restore_focus();
        return 0;
    case WM_QUERYENDSESSION:
        // Never refuse: the session ends whatever a program answers, and refusing only delays the operator.
        return TRUE;
    case WM_ENDSESSION:
        if (w) {
            // The process may end as soon as this returns: stop in order now, with the reason shown meanwhile.
            ShutdownBlockReasonCreate(window_, widen(window_text::closing).c_str());
            controller_->end_session();
            ShutdownBlockReasonDestroy(window_);
        }
        return 0;
    case WM_DPICHANGED: {
        // Moved to a monitor of another scale: new fonts and sizes, in the rectangle the system suggests.
        apply_dpi(LOWORD(w));
        const auto* suggested = reinterpret_cast<const RECT*>(l);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        lay_out();
        return 0;
    }
    case WM_CLOSE:
        // The title bar's close closes in order, like the close button; it never destroys the window.
        controller_->close();
        return 0;
    case WM_TIMER: {
        KillTimer(window_, w);
        const auto found = timers_.find(w);
        if (found == timers_.end()) return 0;
        auto work = std::move(found->second);
        timers_.erase(found);
        work();
        return 0;
    }
    case WM_SIZE:
        lay_out();
        return 0;
    case WM_GETMINMAXINFO: {
        const SIZE outer = outer_size(minimum_width, minimum_height);
        auto* limits = reinterpret_cast<MINMAXINFO*>(l);
        limits->ptMinTrackSize.x = outer.cx;
        limits->ptMinTrackSize.y = outer.cy;
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window_, message, w, l);
}

void Win32DesktopWindow::lay_out() {
    if (!close_button_) return;  // sized while its controls are still being made
    RECT client{};
    GetClientRect(window_, &client);
    const int inner = scaled(margin);
    const int width = client.right - client.left;
    int y = inner;

    const SIZE heading = measure(heading_, heading_font_);
    MoveWindow(heading_, inner, y, heading.cx, heading.cy, TRUE);
    y += heading.cy + scaled(14);

    const int wrap = std::max(1, std::min(scaled(status_width), width - 2 * inner));
    const SIZE status = measure(status_, text_font_, wrap);
    MoveWindow(status_, inner, y, wrap, status.cy, TRUE);
    y += status.cy + scaled(18);

    const auto button_width = [this](HWND button) { return measure(button, text_font_).cx + scaled(32); };
    MoveWindow(open_button_, inner, y, button_width(open_button_), scaled(button_height), TRUE);
    y += scaled(button_height);
    if (install_button_) {
        y += scaled(12);
        MoveWindow(install_button_, inner, y, button_width(install_button_), scaled(button_height), TRUE);
        y += scaled(button_height);
    }
    y += scaled(18);
    const int close_width = button_width(close_button_);
    MoveWindow(close_button_, width - inner - close_width, y, close_width, scaled(button_height), TRUE);
}

void Win32DesktopWindow::set_status(const std::string& text) {
    SetWindowTextW(status_, widen(text).c_str());
    lay_out();
}

void Win32DesktopWindow::set_open_enabled(bool enabled) {
    EnableWindow(open_button_, enabled);
    if (!enabled) return;
    // Ready: Enter opens the page, unless the operator has already moved to another button.
    HWND focus = GetFocus();
    const bool on_other_button = focus && focus != open_button_ && IsChild(window_, focus);
    if (!on_other_button) {
        SetFocus(open_button_);
        mark_default(open_button_);
    }
}

void Win32DesktopWindow::set_install_enabled(bool enabled) {
    if (install_button_) EnableWindow(install_button_, enabled);
}

void Win32DesktopWindow::bring_forward() {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    BringWindowToTop(window_);
}

void Win32DesktopWindow::hide_for_good() { ShowWindow(window_, SW_HIDE); }

namespace {

class Win32Toolkit final : public DesktopToolkit {
public:
    Win32Toolkit() {
        // The DPI awareness (per monitor) and the common controls 6 come from the manifest in the executable's
        // resources; the controls' library is loaded here so that the buttons are its themed ones.
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        // The shell's page opener may use COM.
        com_ready_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    }
    ~Win32Toolkit() override {
        if (com_ready_) CoUninitialize();
    }

    MessageBoxes message_boxes() override { return win32_message_boxes(nullptr); }

    void run_window(WindowSetup setup, const std::function<void()>& shown) override {
        auto ended = std::move(setup.ended);
        setup.ended = [ended] {
            if (ended) ended();
            PostQuitMessage(0);
        };
        Win32DesktopWindow window(std::move(setup));
        window.show();
        shown();
        window.controller().start_polling();
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (IsDialogMessageW(window.handle(), &message)) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

private:
    bool com_ready_ = false;
};

}  // namespace

std::unique_ptr<DesktopToolkit> start_desktop_toolkit(int&, char**) { return std::make_unique<Win32Toolkit>(); }

}  // namespace pistavolo
