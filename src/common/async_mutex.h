#pragma once
// A fair mutex for coroutines on one event loop: waiters are served in arrival order, the lock is handed
// straight to the next waiter, and a waiter that is cancelled leaves the queue without taking the lock.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>

namespace pistavolo {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock; the returned guard releases it however the holder ends.
    boost::asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Waiter {
        boost::asio::steady_timer* timer;
        bool granted = false;
    };
    void unlock();

    bool locked_ = false;
    std::list<Waiter> waiters_;
};

}  // namespace pistavolo
