#pragma once
// The bridge inside the desktop program: it runs on a thread of its own with its own event loop, listens on
// 127.0.0.1 (port 8787, or any free port when that one is taken), moves its venue listener when the bridge
// asks, and tells the window how it is doing only through the desktop event queue.
#include "desktop/event_queue.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace pistavolo {

class Bridge;
class HttpServer;
class VenueListener;

// The value of the "error" event, whatever failed.
inline constexpr std::string_view service_failure_text =
    "No se pudo iniciar Pistavolo PC. Cierra la aplicación y vuelve a abrirla.";

class Service {
public:
    // Starts nothing. `static_dir` holds the pages; empty means the bridge's default, the pages beside the
    // program.
    explicit Service(std::shared_ptr<DesktopEventQueue> events, unsigned short port = 8787,
                     std::filesystem::path static_dir = {});
    // Only after run() has returned, or when it never ran.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The service thread's body. Posts "ready" with the management page's URL once the bridge serves, and
    // returns when the service has ended: after "error" when anything failed, and always after "stopped".
    void run();
    // Asks the service to end. From any thread, any number of times, before, during or after run().
    void stop();

    // The port asked for until the loopback socket is bound, then the one bound.
    unsigned short port() const { return port_; }

private:
    boost::asio::awaitable<void> serve(boost::asio::io_context& loop);
    boost::asio::awaitable<void> start_bridge();
    boost::asio::awaitable<void> clean_up_bridge();
    boost::asio::awaitable<void> configure_listener(std::optional<std::string> address);
    void announce_ready();
    void set_stopped();

    std::shared_ptr<DesktopEventQueue> events_;
    std::atomic<unsigned short> port_;
    const std::filesystem::path static_dir_;
    std::atomic<bool> stop_requested_{false};
    std::mutex loop_mutex_;
    boost::asio::io_context* loop_ = nullptr;  // while the service's loop is open; guarded by loop_mutex_

    // Everything below belongs to the service thread.
    bool stopped_ = false;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<VenueListener> venue_;
    std::function<boost::asio::awaitable<void>()> bridge_startup_;
    std::function<boost::asio::awaitable<void>()> bridge_cleanup_;
    bool bridge_cleaned_up_ = false;
};

}  // namespace pistavolo
