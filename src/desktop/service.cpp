#include "desktop/service.h"

#include "common/exclusive_bind.h"
#include "desktop/settings_launcher.h"
#include "desktop/venue_listener.h"
#include "server/bridge.h"
#include "server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace pistavolo {

namespace {

using boost::asio::ip::tcp;

constexpr int listen_backlog = 128;

// 127.0.0.1 at `port`, or at a port the system chooses when that one cannot be bound. A port held by another
// program counts as taken.
tcp::acceptor bind_loopback(boost::asio::io_context& loop, unsigned short port) {
    tcp::acceptor acceptor(loop);
    const auto loopback = boost::asio::ip::address_v4::loopback();
    boost::system::error_code taken;
    bind_exclusively(acceptor, tcp::endpoint(loopback, port), taken);
    if (taken) {
        acceptor.close(taken);
        bind_exclusively(acceptor, tcp::endpoint(loopback, 0));
    }
    acceptor.listen(listen_backlog);
    acceptor.non_blocking(true);
    return acceptor;
}

// The bridge's settings hook: the launcher's record as the JSON object the bridge answers with.
boost::json::value open_settings_panel(const std::string& panel) {
    const ResultRecord record = open_network_settings(panel);
    return boost::json::object{{"ok", record.ok}, {"message", record.message}};
}

}  // namespace

Service::Service(std::shared_ptr<DesktopEventQueue> events, unsigned short port, std::filesystem::path static_dir)
    : events_(std::move(events)), port_(port), static_dir_(std::move(static_dir)) {}

Service::~Service() = default;

void Service::run() {
    bool failed = false;
    try {
        boost::asio::io_context loop(1);
        boost::asio::co_spawn(loop, serve(loop), [&failed](std::exception_ptr error) {
            if (error) failed = true;
        });
        // Until every task on the loop has ended; a handler that throws is a failure, not the end.
        for (;;) {
            try {
                loop.run();
                break;
            } catch (...) {
                failed = true;
            }
        }
        {
            std::lock_guard lock(loop_mutex_);
            loop_ = nullptr;
        }
        // What was built on the loop goes before the loop itself.
        venue_.reset();
        server_.reset();
        bridge_.reset();
    } catch (...) {
        failed = true;
    }
    if (failed) events_->post(desktop_event::error, std::string(service_failure_text));
    events_->post(desktop_event::stopped);
}

void Service::stop() {
    stop_requested_ = true;
    std::lock_guard lock(loop_mutex_);
    // Only the loop's own thread may end the serving; a stop before the loop exists is seen by
    // announce_ready through stop_requested_.
    if (loop_) boost::asio::post(*loop_, [this] { set_stopped(); });
}

boost::asio::awaitable<void> Service::serve(boost::asio::io_context& loop) {
    {
        std::lock_guard lock(loop_mutex_);
        loop_ = &loop;
    }
    tcp::acceptor loopback = bind_loopback(loop, port_);
    port_ = loopback.local_endpoint().port();

    BridgeEnvironment environment;
    environment.executor = loop.get_executor();
    environment.static_dir = static_dir_;
    bridge_ = std::make_unique<Bridge>(std::vector<std::string>{}, port_, /*max_clients=*/10,
                                       /*allow_loopback_station=*/false, /*desktop_mode=*/true,
                                       open_settings_panel, std::move(environment));
    server_ = std::make_unique<HttpServer>(loop, bridge_->app);
    server_->adopt(std::move(loopback));
    venue_ = std::make_unique<VenueListener>(*server_, port_);
    bridge_->configure_listener = [this](std::optional<std::string> address) {
        return configure_listener(std::move(address));
    };
    // The server runs the bridge's hooks; these wrappers add the announcement and note the clean-up.
    bridge_startup_ = std::exchange(bridge_->app.startup, [this] { return start_bridge(); });
    bridge_cleanup_ = std::exchange(bridge_->app.cleanup, [this] { return clean_up_bridge(); });
    if (stopped_) server_->stop();

    std::exception_ptr failure;
    try {
        co_await server_->run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The server gave up before its own clean-up: stop every listener and let the bridge end in order.
        server_->stop();
        if (!bridge_cleaned_up_) co_await clean_up_bridge();
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> Service::start_bridge() {
    co_await bridge_startup_();
    // The server starts accepting as soon as this hook has returned, before the posted announcement runs.
    boost::asio::post(bridge_->executor(), [this] { announce_ready(); });
}

boost::asio::awaitable<void> Service::clean_up_bridge() {
    bridge_cleaned_up_ = true;
    co_await bridge_cleanup_();
}

void Service::announce_ready() {
    events_->post(desktop_event::ready,
                  "http://127.0.0.1:" + std::to_string(port_) + "/manage/" + bridge_->admin_token);
    if (stop_requested_) set_stopped();
}

void Service::set_stopped() {
    stopped_ = true;
    if (server_) server_->stop();
}

// A port still taken (on Windows: by connections of our own earlier listener on this address, after a change
// back to it) is tried again for a while before the bridge tells the operator that the network cannot be
// opened. The bridge's loop keeps serving meanwhile.
boost::asio::awaitable<void> Service::configure_listener(std::optional<std::string> address) {
    const std::chrono::milliseconds patience = rebind_patience();
    std::chrono::milliseconds waited{0};
    for (;;) {
        try {
            venue_->move_to(address);
            co_return;
        } catch (const boost::system::system_error& error) {
            if (!port_taken(error.code()) || waited >= patience) throw;
        }
        const auto step = std::min(std::chrono::milliseconds(250), patience - waited);
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, step);
        co_await pause.async_wait(boost::asio::use_awaitable);
        waited += step;
        // Stopped meanwhile: no listener is opened on a server that has closed its others.
        if (stopped_) throw boost::system::system_error(boost::asio::error::operation_aborted, "service stopped");
    }
}

}  // namespace pistavolo
