// The Win32 window under a real window station: its layout and texts, and that its buttons, its title bar's
// close and the controller's requests reach the right place. What the window decides is tested on the
// controller.
#include "desktop/desktop_window_windows.h"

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
