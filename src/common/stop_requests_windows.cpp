// Windows: the console control handler, and a hidden top-level window for the end of the session. A console
// program that has loaded user32 (ours has, through shell32) gets no logoff or shutdown control event: the
// system asks its windows instead, with WM_QUERYENDSESSION and WM_ENDSESSION, and ends the process when
// WM_ENDSESSION has been answered. Both arrive on threads other than the event loop's, so they only post the
// request to it; for close, logoff and shutdown they then wait until the clean stop is done.
#include "common/stop_requests.h"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace pistavolo {

namespace {

// The class of the hidden window: a setup program finds a running bridge by it and asks it to stop.
constexpr wchar_t window_class[] = L"PistavoloBridgeWindow";

// Runs a hidden top-level window on a thread of its own for as long as it exists. Message-only windows
// (HWND_MESSAGE) receive no broadcast, so the end of the session would pass them by.
class SessionEndWindow {
public:
    SessionEndWindow() {
        std::promise<HWND> created;
        auto window = created.get_future();
        thread_ = std::thread([&created] { run(created); });
        window_ = window.get();
    }

    ~SessionEndWindow() {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    SessionEndWindow(const SessionEndWindow&) = delete;
    SessionEndWindow& operator=(const SessionEndWindow&) = delete;

private:
    static void run(std::promise<HWND>& created);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);

    std::thread thread_;
    HWND window_ = nullptr;
};

}  // namespace

struct StopRequests::Impl {
    Impl(boost::asio::io_context& io, std::function<void()> stop) : io(io), stop(std::move(stop)) {}

    boost::asio::io_context& io;
    std::function<void()> stop;
    bool requested = false;  // guarded by handler_mutex
    std::unique_ptr<SessionEndWindow> session_end;
};

namespace {

std::mutex handler_mutex;
std::condition_variable handler_released;
StopRequests::Impl* listening = nullptr;  // guarded by handler_mutex

// The system gives close, logoff and shutdown handlers, and a windowless program's WM_ENDSESSION, 5 seconds
// before it ends the process anyway.
constexpr auto clean_stop_limit = std::chrono::milliseconds(4500);

enum class Request {
    interrupt,  // Ctrl+C or Ctrl+Break: the handler returns at once
    ending,     // the console closes or the session ends: the process ends when the handler returns
};

// False when nobody listens, or when an interrupt comes while the clean stop runs: then the system's default
// handling ends the program now.
bool request_stop(Request request) {
    std::unique_lock lock(handler_mutex);
    if (!listening) return false;
    auto* impl = listening;
    if (impl->requested) {
        if (request == Request::interrupt) return false;
    } else {
        impl->requested = true;
        boost::asio::post(impl->io, [impl] {
            {
                std::lock_guard still(handler_mutex);
                if (listening != impl) return;  // cancelled meanwhile
            }
            impl->stop();
        });
    }
    if (request == Request::ending) {
        handler_released.wait_for(lock, clean_stop_limit, [] { return listening == nullptr; });
    }
    return true;
}

BOOL WINAPI on_console_event(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    return request_stop(interrupt ? Request::interrupt : Request::ending) ? TRUE : FALSE;
}

void SessionEndWindow::run(std::promise<HWND>& created) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = procedure;
    kind.hInstance = instance;
    kind.lpszClassName = window_class;
    RegisterClassExW(&kind);
    // Never shown; without a window the program would simply be ended at logoff, as before.
    HWND window = CreateWindowExW(0, window_class, L"pistavolo-bridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    created.set_value(window);
    if (!window) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

LRESULT CALLBACK SessionEndWindow::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_QUERYENDSESSION:
        // Never refuse: the system does not let a program without a visible window hold the session up.
        return TRUE;
    case WM_ENDSESSION:
        // The session ends (or a setup program asks us to close): the process may end as soon as this returns.
        if (w) request_stop(Request::ending);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

}  // namespace

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> stop)
    : impl_(std::make_unique<Impl>(io, std::move(stop))) {
    {
        std::lock_guard lock(handler_mutex);
        listening = impl_.get();
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    impl_->session_end = std::make_unique<SessionEndWindow>();
}

StopRequests::~StopRequests() {
    cancel();
    // The window's thread may be answering WM_ENDSESSION: cancel() has released it.
    impl_->session_end.reset();
}

void StopRequests::cancel() {
    {
        std::lock_guard lock(handler_mutex);
        if (listening != impl_.get()) return;
        listening = nullptr;
    }
    handler_released.notify_all();
}

}  // namespace pistavolo
