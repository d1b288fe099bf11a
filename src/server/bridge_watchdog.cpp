// Start-up, the periodic watchdog, and the orderly clean-up at shut-down.
#include "server/bridge.h"

#include "server/station_client.h"

#include <boost/asio/this_coro.hpp>

namespace pistavolo {

namespace {
constexpr double network_recheck_interval = 5.0;
constexpr double stale_after = 2.0;
}  // namespace

asio::awaitable<void> Bridge::startup() {
    StationLimits limits;
    limits.exchange = std::chrono::milliseconds(static_cast<long>(environment_.station_exchange_limit * 1000));
    http = std::make_unique<StationClient>(executor(), limits);
    watch = Task::spawn(
        executor(), [this] { return watchdog(); },
        [this](std::exception_ptr error) { report_failure("watchdog", error); });
    co_return;
}

asio::awaitable<void> Bridge::watchdog() {
    for (;;) {
        co_await clock_->sleep(environment_.watchdog_tick);
        co_await watchdog_pass();
    }
}

// A failing check is reported once (until it succeeds again) and never ends the watchdog. Only the
// watchdog's own cancellation ends it: an error that merely carries "operation aborted" (a hook, a socket)
// is a failure like any other.
asio::awaitable<void> Bridge::run_check(std::size_t check, const char* name,
                                        std::function<asio::awaitable<void>()> work) {
    std::exception_ptr error;
    try {
        co_await work();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(error);
    }
    bool& reported = watchdog_reported_.at(check);
    if (error && !reported) report_failure(name, error);
    reported = static_cast<bool>(error);
}

asio::awaitable<void> Bridge::watchdog_pass() {
    // The checks are named before being awaited: g++ 12 mishandles lambda temporaries in a co_await expression.
    std::function<asio::awaitable<void>()> recheck_network = [this]() -> asio::awaitable<void> {
        auto held = co_await management_lock.lock();
        co_await validate_sharing();
    };
    std::function<asio::awaitable<void>()> expire_session = [this] { return revoke_viewers(); };
    std::function<asio::awaitable<void>()> check_acknowledgement = [this] { return check_acknowledgement_timeout(); };

    if (desktop_mode && clock_->now() - last_network_check > network_recheck_interval) {
        last_network_check = clock_->now();
        co_await run_check(0, "venue network check", std::move(recheck_network));
    }
    if (clock_->now() >= viewer_deadline) co_await run_check(1, "session expiry", std::move(expire_session));
    co_await run_check(2, "acknowledgement check", std::move(check_acknowledgement));
    if (link == "connected" && clock_->now() - last_snapshot > stale_after) broadcast();
}

asio::awaitable<void> Bridge::cleanup() {
    auto step = [this](const char* name, std::exception_ptr error) {
        if (error) report_failure(name, error);
    };
    shutting_down = true;
    // A firewall change at Windows' prompt must not hold the stop (its worker is joined at the end).
    if (environment_.firewall && environment_.firewall->abandon) environment_.firewall->abandon();
    awake.on(LinkLife::shutting_down);
    std::exception_ptr error;
    try {
        co_await stop_upstream();
    } catch (...) {
        error = std::current_exception();
    }
    step("Station link shutdown", error);

    watch.cancel();
    co_await watch.wait();

    // Let what is already queued (an outcome, the last status) reach each client before it is closed.
    auto everyone = peers;
    for (const auto& peer : everyone) co_await peer->flush();
    for (const auto& peer : everyone) {
        error = nullptr;
        try {
            co_await peer->close(1001, "PC bridge stopped");
        } catch (...) {
            error = std::current_exception();
        }
        step("client close", error);
    }
    if (http) http->close();
}

}  // namespace pistavolo
