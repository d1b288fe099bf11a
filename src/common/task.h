#pragma once
// A coroutine started on an executor that can be cancelled and awaited until it has ended.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace pistavolo {

class Task {
public:
    Task() = default;
    // Starts `body`; `on_error` sees an exception that escapes it (cancellation is not one).
    static Task spawn(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> body,
                      std::function<void(std::exception_ptr)> on_error = {});

    explicit operator bool() const { return state_ != nullptr; }
    bool done() const;
    // Asks the coroutine to stop at its next wait (terminal cancellation).
    void cancel();
    // Completes once the coroutine has ended, however it ended.
    boost::asio::awaitable<void> wait() const;

private:
    struct State {
        boost::asio::cancellation_signal signal;
        bool done = false;
        std::list<boost::asio::steady_timer*> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace pistavolo
