#include "desktop/desktop_window_windows.h"

#include "common/utf16_windows.h"
#include "desktop/browser_opener.h"
#include "desktop/desktop_toolkit.h"

#include <objbase.h>

#include <stdexcept>

namespace pistavolo {

namespace {

const wchar_t* const window_class = L"PistavoloPCWindow";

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

void register_window_class() {
    static const bool registered = [] {
        WNDCLASSEXW description{};
        description.cbSize = sizeof(description);
        description.lpfnWndProc = DefWindowProcW;
        description.hInstance = GetModuleHandleW(nullptr);
        description.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        description.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        description.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        description.lpszClassName = window_class;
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
    HDC screen = GetDC(nullptr);
    dpi_ = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (dpi_ <= 0) dpi_ = 96;

    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    RECT outer{0, 0, scaled(client_width), scaled(client_height)};
    AdjustWindowRectEx(&outer, style, FALSE, 0);
    window_ = CreateWindowExW(0, window_class, widen(window_text::title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!window_) throw std::runtime_error("window not created");
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32DesktopWindow::procedure));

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
    open_button_ = control(L"BUTTON", window_text::open_button, BS_PUSHBUTTON | WS_TABSTOP, window_control::open,
                           text_font_);
    EnableWindow(open_button_, FALSE);
    if (setup.install_shortcuts) {
        install_button_ = control(L"BUTTON", window_text::install_button, BS_PUSHBUTTON | WS_TABSTOP,
                                  window_control::install, text_font_);
    }
    close_button_ = control(L"BUTTON", window_text::close_button, BS_PUSHBUTTON | WS_TABSTOP, window_control::close,
                            text_font_);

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
            default: break;
            }
        }
        break;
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
        RECT outer{0, 0, scaled(minimum_width), scaled(minimum_height)};
        AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE, 0);
        auto* limits = reinterpret_cast<MINMAXINFO*>(l);
        limits->ptMinTrackSize.x = outer.right - outer.left;
        limits->ptMinTrackSize.y = outer.bottom - outer.top;
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window_, message, w, l);
}

void Win32DesktopWindow::lay_out() {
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

void Win32DesktopWindow::set_open_enabled(bool enabled) { EnableWindow(open_button_, enabled); }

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
        SetProcessDPIAware();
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
