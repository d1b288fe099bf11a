#pragma once
// Driving a test's io_context: run one coroutine to its end, or run the loop until a condition holds. Whatever
// else waits on that loop (a fake Station, timers) is served meanwhile.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace pistavolo::testing {

// Runs the loop until `condition` holds, checking it after every handler; false when `limit` passes first.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    io.restart();
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= give_up) return false;
        if (io.run_one_for(give_up - now) == 0 && io.stopped()) return condition();
    }
    return true;
}

namespace detail {
// A task that has not ended after this long is a fault in the code under test, not a slow machine.
inline constexpr std::chrono::seconds task_budget{30};

inline void run_until_done(boost::asio::io_context& io, const bool& done) {
    if (!run_until(io, [&] { return done; }, task_budget)) throw std::runtime_error("the task did not end");
}
}  // namespace detail

template <typename T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    detail::run_until_done(io, done);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_task(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    detail::run_until_done(io, done);
    if (error) std::rethrow_exception(error);
}

}  // namespace pistavolo::testing
