#pragma once
// The HTTP front: listeners that can be added and removed while serving, one Beast session per connection,
// the application's middleware around every route and router refusal, and WebSocket upgrades.
#include "server/connection_limits.h"
#include "server/router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace pistavolo {

struct App {
    Router router;
    Middleware middleware;
    std::size_t body_limit = 4096;
    std::function<asio::awaitable<void>()> startup;
    std::function<asio::awaitable<void>()> cleanup;
};

struct HttpLimits {
    double request_read = 10.0;  // seconds to receive one request head (or body); also the keep-alive idle limit
    // The same for a request head from any address but loopback: a venue device that only opens connections
    // holds each for this long.
    double venue_head_wait = 5.0;
    std::size_t header_limit = 8192;
};

class HttpServer {
public:
    HttpServer(asio::io_context& io, App& app, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on address:port (port 0: any free port) and returns the port; throws
    // boost::system::system_error when the socket cannot be opened. Accepting begins once the server runs.
    unsigned short listen(const std::string& address, unsigned short port, int backlog = 128);
    // Serves an acceptor that the host has already bound and put into listening state.
    void adopt(asio::ip::tcp::acceptor acceptor);
    // Closes the listener on that address; established connections go on.
    void stop_listening(const std::string& address);
    std::vector<asio::ip::tcp::endpoint> endpoints() const;

    // Runs the start-up hook, then accepts on every listener until stop(); then runs the clean-up hook and
    // drops the connections that are still open.
    asio::awaitable<void> run();
    // Ends run(): closes every listener. Safe to call more than once, from the server's event loop.
    void stop();

    class Connection;  // internal

private:
    struct Listener;
    void start_accepting(Listener& listener);
    asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
    asio::awaitable<void> serve(asio::ip::tcp::socket socket, PendingConnections::Ticket pending);

    asio::io_context& io_;
    App& app_;
    HttpLimits limits_;
    PendingConnections pending_;
    bool running_ = false;
    bool stopping_ = false;
    std::list<std::shared_ptr<Listener>> listeners_;
    std::list<std::function<void()>> open_connections_;  // each drops one connection
    std::unique_ptr<asio::steady_timer> stopped_;
};

}  // namespace pistavolo
