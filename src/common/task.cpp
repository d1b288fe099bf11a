#include "common/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pistavolo {

namespace asio = boost::asio;

Task Task::spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> body,
                 std::function<void(std::exception_ptr)> on_error) {
    Task task;
    task.state_ = std::make_shared<State>();
    auto state = task.state_;
    asio::co_spawn(
        executor, [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
        asio::bind_cancellation_slot(state->signal.slot(), [state, on_error](std::exception_ptr error) {
            state->done = true;
            for (auto* waiter : state->waiters) waiter->cancel();
            if (!error || !on_error) return;
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) return;
                on_error(error);
            } catch (...) {
                on_error(error);
            }
        }));
    return task;
}

bool Task::done() const { return !state_ || state_->done; }

void Task::cancel() {
    if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::wait() const {
    if (!state_) co_return;
    auto state = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto entry = state->waiters.insert(state->waiters.end(), &timer);
    struct Unregister {
        std::list<asio::steady_timer*>& list;
        std::list<asio::steady_timer*>::iterator entry;
        ~Unregister() { list.erase(entry); }
    } unregister{state->waiters, entry};
    while (!state->done) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace pistavolo
