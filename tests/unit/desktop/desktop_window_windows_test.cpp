// The Win32 window under a real window station: its layout and texts, and that its buttons, its title bar's
// close and the controller's requests reach the right place. What the window decides is tested on the
// controller.
#include "desktop/desktop_window_windows.h"

#include "desktop/foreground.h"

#include "unit/desktop/recording_setup.h"

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

const std::string url = "http://127.0.0.1:8787/manage/token";

std::string text_of(HWND control) {
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

RECT bounds_in_client(HWND window, HWND control) {
    RECT bounds{};
    GetWindowRect(control, &bounds);
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&bounds), 2);
    return bounds;
}

class Win32WindowTest : public ::testing::Test {
protected:
    void open_window(std::function<ResultRecord()> installer = {}) {
        window.reset();
        window = std::make_unique<Win32DesktopWindow>(testing::recording_setup(record, std::move(installer)));
    }

    void SetUp() override { open_window(); }

    void deliver(std::string_view kind, DesktopEventValue value = {}) {
        record.events->post(kind, std::move(value));
        window->controller().poll();
    }

    HWND control(int id) const { return GetDlgItem(window->handle(), id); }
    void click(int id) { SendMessageW(control(id), BM_CLICK, 0, 0); }

    testing::WindowRecord record;
    std::unique_ptr<Win32DesktopWindow> window;
};

TEST_F(Win32WindowTest, IsLaidOutWithItsTextsAndSizes) {
    EXPECT_EQ(text_of(window->handle()), "Pistavolo PC");
    RECT client{};
    GetClientRect(window->handle(), &client);
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(client.right, MulDiv(430, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(320, dpi, 96));

    EXPECT_EQ(text_of(control(window_control::heading)), "Pistavolo PC");
    EXPECT_EQ(text_of(control(window_control::status)), "Preparando tu crono…");
    EXPECT_EQ(text_of(control(window_control::open)), "Abrir Pistavolo PC");
    EXPECT_FALSE(IsWindowEnabled(control(window_control::open)));
    EXPECT_EQ(text_of(control(window_control::close)), "Cerrar");
    EXPECT_EQ(control(window_control::install), nullptr) << "only the packaged Linux build offers shortcuts";
    EXPECT_FALSE(IsWindowVisible(window->handle())) << "nothing shows until the program shows the window";

    // Top to bottom inside a margin of 24; the close button on the right.
    const int margin = MulDiv(24, dpi, 96);
    const RECT heading = bounds_in_client(window->handle(), control(window_control::heading));
    const RECT status = bounds_in_client(window->handle(), control(window_control::status));
    const RECT open = bounds_in_client(window->handle(), control(window_control::open));
    const RECT close = bounds_in_client(window->handle(), control(window_control::close));
    EXPECT_EQ(heading.left, margin);
    EXPECT_EQ(heading.top, margin);
    EXPECT_EQ(status.top, heading.bottom + MulDiv(14, dpi, 96));
    EXPECT_LE(status.right - status.left, MulDiv(375, dpi, 96));
    EXPECT_EQ(open.top, status.bottom + MulDiv(18, dpi, 96));
    EXPECT_EQ(open.left, margin);
    EXPECT_EQ(close.top, open.bottom + MulDiv(18, dpi, 96));
    EXPECT_EQ(close.right, client.right - margin);
}

TEST_F(Win32WindowTest, ShowsWhatTheControllerDecides) {
    window->show();
    ShowWindow(window->handle(), SW_MINIMIZE);
    deliver(desktop_event::ready, url);
    EXPECT_TRUE(IsWindowVisible(window->handle()));
    EXPECT_FALSE(IsIconic(window->handle())) << "ready brings the window forward";
    EXPECT_TRUE(IsWindowEnabled(control(window_control::open)));
    EXPECT_EQ(text_of(control(window_control::status)),
              "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.");
    EXPECT_EQ(record.opened, std::vector{url});

    click(window_control::open);
    EXPECT_EQ(record.opened, (std::vector{url, url})) << "the open button reopens the page";

    click(window_control::close);
    EXPECT_EQ(record.stops, 1);
    EXPECT_FALSE(IsWindowEnabled(control(window_control::open)));
    EXPECT_EQ(text_of(control(window_control::status)), "Cerrando la conexión de forma segura…");
    deliver(desktop_event::stopped);
    EXPECT_EQ(record.endings, 1);
    EXPECT_FALSE(IsWindowVisible(window->handle()));
}

TEST_F(Win32WindowTest, TheTitleBarCloseClosesInOrderWithoutDestroyingTheWindow) {
    deliver(desktop_event::ready, url);
    SendMessageW(window->handle(), WM_CLOSE, 0, 0);
    SendMessageW(window->handle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window->handle())) << "the window manager never destroys the window directly";
    EXPECT_EQ(record.boxes.size(), 1u) << "one confirmation";
    EXPECT_EQ(record.stops, 1);
    EXPECT_EQ(record.endings, 0);
}

// A key as the message loop hands it to the dialog manager, which turns Enter, Esc and Tab into commands.
bool press(HWND window, WPARAM key) {
    MSG message{};
    message.hwnd = GetFocus() ? GetFocus() : window;
    message.message = WM_KEYDOWN;
    message.wParam = key;
    return IsDialogMessageW(window, &message) != FALSE;
}

TEST_F(Win32WindowTest, TheKeyboardWorksFromTheStart) {
    window->show();
    SetForegroundWindow(window->handle());
    // Before ready nothing is to be opened: Enter does nothing, and no button holds the focus that Enter would
    // press by mistake.
    press(window->handle(), VK_RETURN);
    EXPECT_TRUE(record.opened.empty());
    EXPECT_EQ(record.stops, 0);

    deliver(desktop_event::ready, url);
    record.opened.clear();
    EXPECT_EQ(GetFocus(), control(window_control::open)) << "ready puts the focus on the open button";
    EXPECT_EQ(SendMessageW(window->handle(), DM_GETDEFID, 0, 0), MAKELRESULT(window_control::open, DC_HASDEFID));
    ASSERT_TRUE(press(window->handle(), VK_RETURN));
    EXPECT_EQ(record.opened, std::vector{url}) << "Enter opens the page";

    // Leaving the window (Alt+Tab) and coming back returns the focus to where it was.
    SendMessageW(window->handle(), WM_ACTIVATE, WA_INACTIVE, 0);
    SetFocus(window->handle());
    SendMessageW(window->handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), control(window_control::open)) << "the focus comes back";

    // Tab moves to the close button, which Enter then presses: the close asks first.
    ASSERT_TRUE(press(window->handle(), VK_TAB));
    EXPECT_EQ(GetFocus(), control(window_control::close));
    EXPECT_EQ(SendMessageW(window->handle(), DM_GETDEFID, 0, 0), MAKELRESULT(window_control::close, DC_HASDEFID));
    EXPECT_EQ(GetWindowLongW(control(window_control::close), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON)
        << "the focused button shows that Enter is its";
    EXPECT_EQ(GetWindowLongW(control(window_control::open), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
    SendMessageW(window->handle(), WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessageW(window->handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), control(window_control::close)) << "the focus comes back to the button it left";
    ASSERT_TRUE(press(window->handle(), VK_RETURN));
    EXPECT_EQ(record.boxes, std::vector<std::string>{window_text::confirm});
    EXPECT_EQ(record.stops, 1);
}

TEST_F(Win32WindowTest, EscBeforeReadyClosesAsTheTitleBarDoes) {
    window->show();
    SetForegroundWindow(window->handle());
    EXPECT_EQ(GetFocus(), window->handle()) << "the window holds the focus while no button can";
    ASSERT_TRUE(press(window->handle(), VK_ESCAPE));
    EXPECT_TRUE(record.boxes.empty()) << "nothing to confirm before ready";
    EXPECT_EQ(record.stops, 1);
}

TEST_F(Win32WindowTest, EscClosesAsTheTitleBarDoesWithItsConfirmation) {
    window->show();
    deliver(desktop_event::ready, url);
    ASSERT_TRUE(press(window->handle(), VK_ESCAPE));
    EXPECT_EQ(record.boxes, std::vector<std::string>{window_text::confirm});
    EXPECT_EQ(record.stops, 1);
    ASSERT_TRUE(press(window->handle(), VK_ESCAPE));
    EXPECT_EQ(record.boxes.size(), 1u) << "a close already runs";
}

TEST_F(Win32WindowTest, TheEndOfTheSessionStopsBeforeTheWindowAnswers) {
    deliver(desktop_event::ready, url);
    EXPECT_EQ(SendMessageW(window->handle(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "never refused";
    EXPECT_EQ(record.stops, 0) << "the session may yet go on";
    SendMessageW(window->handle(), WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(record.stops, 0) << "the end was cancelled";
    SendMessageW(window->handle(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(record.boxes.empty()) << "no confirmation";
    EXPECT_EQ(record.stops, 1);
    EXPECT_EQ(record.session_endings, 1);
    EXPECT_EQ(record.endings, 1) << "ended before the window answered";
}

TEST_F(Win32WindowTest, AMonitorOfAnotherScaleGetsNewSizesAndFonts) {
    RECT before{};
    GetWindowRect(window->handle(), &before);
    const RECT suggested{before.left, before.top, before.left + 2 * (before.right - before.left),
                         before.top + 2 * (before.bottom - before.top)};
    SendMessageW(window->handle(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
    RECT after{};
    GetWindowRect(window->handle(), &after);
    EXPECT_EQ(after.right - after.left, suggested.right - suggested.left) << "the system's rectangle is taken";
    EXPECT_EQ(after.bottom - after.top, suggested.bottom - suggested.top);

    RECT client{};
    GetClientRect(window->handle(), &client);
    const RECT heading = bounds_in_client(window->handle(), control(window_control::heading));
    const RECT close = bounds_in_client(window->handle(), control(window_control::close));
    EXPECT_EQ(heading.left, 48) << "a margin of 24 at twice the scale";
    EXPECT_EQ(close.right, client.right - 48);
    LOGFONTW font{};
    const auto heading_font = reinterpret_cast<HFONT>(SendMessageW(control(window_control::heading), WM_GETFONT, 0, 0));
    ASSERT_TRUE(GetObjectW(heading_font, sizeof(font), &font));
    EXPECT_EQ(font.lfHeight, -MulDiv(19, 192, 72)) << "19 points at 192 DPI";
}

TEST_F(Win32WindowTest, ALaterStartFindsTheProcessToPassTheForegroundTo) {
    // The window of this test is the running instance's window here.
    EXPECT_EQ(window_owner_process(), GetCurrentProcessId());
    window.reset();
    EXPECT_EQ(window_owner_process(), 0u) << "no window, no process to pass the right to";
}

TEST_F(Win32WindowTest, AnInstallerAddsItsButtonBetweenOpenAndClose) {
    open_window([] { return ResultRecord{true, "hecho"}; });
    ASSERT_NE(control(window_control::install), nullptr);
    EXPECT_EQ(text_of(control(window_control::install)), "Crear acceso en escritorio y menú");
    const RECT open = bounds_in_client(window->handle(), control(window_control::open));
    const RECT install = bounds_in_client(window->handle(), control(window_control::install));
    const RECT close = bounds_in_client(window->handle(), control(window_control::close));
    EXPECT_GT(install.top, open.bottom);
    EXPECT_GT(close.top, install.bottom);
}

TEST_F(Win32WindowTest, TheToolkitsTimersRunScheduledWork) {
    // A window built without a scheduler uses its own Win32 timers.
    WindowSetup setup;
    setup.events = record.events;
    setup.stop_service = [] {};
    setup.open_browser = [](const std::string&) { return true; };
    setup.boxes.information = [](const std::string&) {};
    setup.boxes.error = [](const std::string&) {};
    setup.boxes.confirm = [](const std::string&, const std::string&) { return true; };
    Win32DesktopWindow timed(std::move(setup));
    timed.controller().start_polling();
    record.events->post(desktop_event::ready, url);
    const DWORD give_up = GetTickCount() + 5000;
    while (IsWindowEnabled(GetDlgItem(timed.handle(), window_control::open)) == FALSE && GetTickCount() < give_up) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(timed.handle(), window_control::open)))
        << "the first poll ran from a timer and took the ready event";
}

}  // namespace
}  // namespace pistavolo
