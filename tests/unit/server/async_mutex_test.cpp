// The coroutine mutex: first come first served, handed over directly, released by RAII, and a cancelled
// waiter leaves the queue without taking the lock.
#include "common/async_mutex.h"
#include "common/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace pistavolo {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto held = co_await mutex.lock();
            order.push_back(i);
            co_await yield_once();
            co_await yield_once();
        }, asio::detached);
    }
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ReleasedWhenTheHolderThrows) {
    asio::io_context io;
    AsyncMutex mutex;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        throw std::runtime_error("handler failed");
    }, asio::detached);
    io.run();
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> got;
    AsyncMutex::Guard first;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await mutex.lock(); }, asio::detached);
    io.run();
    io.restart();
    auto cancelled = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        got.push_back("cancelled waiter");
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        got.push_back("second waiter");
    }, asio::detached);
    io.poll();
    EXPECT_EQ(mutex.waiting(), 2u);
    cancelled.cancel();
    io.poll();
    EXPECT_EQ(mutex.waiting(), 1u);
    first.release();
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"second waiter"}));
    EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace pistavolo
