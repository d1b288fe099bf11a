#pragma once
// The requests to end a console program: SIGINT and SIGTERM on POSIX systems; Ctrl+C, Ctrl+Break, closing the
// console, logoff and shutdown on Windows, which has no SIGTERM. One implementation file per platform.
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace pistavolo {

class StopRequests {
public:
    // From now on, the first request runs `stop` on `io`'s thread; another Ctrl+C (or signal) while that clean
    // stop runs ends the program at once, as the system would without us. Only one may exist at a time.
    StopRequests(boost::asio::io_context& io, std::function<void()> stop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Stops listening, so that the event loop can run out. A console close, logoff or shutdown on Windows waits
    // (within the time the system allows) until this is called, so that the clean stop can finish first.
    void cancel();

    struct Impl;  // the platform's; public so that a system callback can reach it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pistavolo
