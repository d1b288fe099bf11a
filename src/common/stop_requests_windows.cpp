// Windows: the console control handler. It runs on a thread of the system's, so it only posts the request to
// the event loop; for close, logoff and shutdown the process ends when the handler returns, so the handler
// waits there until the clean stop is done.
#include "common/stop_requests.h"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pistavolo {

struct StopRequests::Impl {
    boost::asio::io_context& io;
    std::function<void()> stop;
    bool requested = false;  // guarded by handler_mutex
};

namespace {

std::mutex handler_mutex;
std::condition_variable handler_released;
StopRequests::Impl* listening = nullptr;  // guarded by handler_mutex

// The system gives close, logoff and shutdown handlers 5 seconds before it ends the process anyway.
constexpr auto clean_stop_limit = std::chrono::milliseconds(4500);

BOOL WINAPI on_console_event(DWORD event) {
    std::unique_lock lock(handler_mutex);
    if (!listening) return FALSE;
    auto* impl = listening;
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    // Another Ctrl+C while the clean stop runs: the system's default handler ends the program now.
    if (interrupt && impl->requested) return FALSE;
    impl->requested = true;
    boost::asio::post(impl->io, [impl] {
        {
            std::lock_guard still(handler_mutex);
            if (listening != impl) return;  // cancelled meanwhile
        }
        impl->stop();
    });
    if (interrupt) return TRUE;
    handler_released.wait_for(lock, clean_stop_limit, [] { return listening == nullptr; });
    return TRUE;
}

}  // namespace

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> stop)
    : impl_(std::make_unique<Impl>(Impl{io, std::move(stop)})) {
    std::lock_guard lock(handler_mutex);
    listening = impl_.get();
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() { cancel(); }

void StopRequests::cancel() {
    {
        std::lock_guard lock(handler_mutex);
        if (listening != impl_.get()) return;
        listening = nullptr;
    }
    handler_released.notify_all();
}

}  // namespace pistavolo
