#include "common/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pistavolo {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = other.mutex_;
        other.mutex_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (mutex_) {
        auto* mutex = mutex_;
        mutex_ = nullptr;
        mutex->unlock();
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Leaves the queue however this coroutine ends; a grant that was never taken up is passed on.
    struct QueueEntry {
        AsyncMutex& mutex;
        std::list<Waiter>::iterator waiter;
        bool taken = false;
        ~QueueEntry() {
            bool granted = waiter->granted;
            mutex.waiters_.erase(waiter);
            if (granted && !taken) mutex.unlock();
        }
    } entry{*this, waiters_.insert(waiters_.end(), Waiter{&timer})};
    for (;;) {
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (entry.waiter->granted) {
            entry.taken = true;
            co_return Guard(this);
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none || (ec && ec != asio::error::operation_aborted)) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        timer.expires_at(asio::steady_timer::time_point::max());
    }
}

void AsyncMutex::unlock() {
    // Hand the lock to the oldest waiter that has not been granted yet; it stays locked meanwhile.
    for (auto& waiter : waiters_) {
        if (!waiter.granted) {
            waiter.granted = true;
            waiter.timer->cancel();
            return;
        }
    }
    locked_ = false;
}

}  // namespace pistavolo
