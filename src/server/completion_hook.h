#pragma once
// A completion handler that first lets the owner of a stream see an operation's outcome, then runs the handler
// it wraps. Everything Asio asks of a handler (its executor, allocator and cancellation slot) stays the wrapped
// handler's, so that a layer under Beast can watch reads and writes without changing how they complete.
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace pistavolo {

template <class Handler, class Hook, class Executor>
struct HookedHandler {
    Handler handler;
    Hook hook;  // called with the error and the size transferred, before the handler
    Executor fallback;

    using executor_type = boost::asio::associated_executor_t<Handler, Executor>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler, fallback); }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return boost::asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code error, std::size_t size) {
        hook(error, size);
        std::move(handler)(error, size);
    }
};

template <class Handler, class Hook, class Executor>
HookedHandler<Handler, Hook, Executor> hooked(Handler handler, Hook hook, Executor fallback) {
    return {std::move(handler), std::move(hook), std::move(fallback)};
}

}  // namespace pistavolo
