#include "common/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace pistavolo {

namespace asio = boost::asio;

double SteadyClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> SteadyClock::sleep(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> FakeClock::sleep(double seconds) {
    if (seconds <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto entry = sleepers_.insert(sleepers_.end(), Sleeper{now_ + seconds, &timer});
    struct Unregister {
        std::list<Sleeper>& list;
        std::list<Sleeper>::iterator entry;
        ~Unregister() { list.erase(entry); }
    } unregister{sleepers_, entry};
    while (now_ < entry->wake_at) {
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken by advance() (timer cancelled) or by cancellation of this coroutine.
        if (ec && ec != asio::error::operation_aborted) break;
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
        timer.expires_at(asio::steady_timer::time_point::max());
    }
}

void FakeClock::advance(double seconds) {
    now_ += seconds;
    for (auto& sleeper : sleepers_) {
        if (sleeper.wake_at <= now_) sleeper.timer->cancel();
    }
}

}  // namespace pistavolo
