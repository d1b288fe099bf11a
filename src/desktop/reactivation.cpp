#include "desktop/reactivation.h"

#include "common/descriptor.h"
#include "common/token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <list>
#include <thread>

namespace pistavolo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t head_limit = 8192;
// A caller that connects and stays silent is closed after this long.
constexpr std::chrono::seconds request_limit{5};
// Connections answered at once; a later start sends its request as soon as it has connected, so a few are
// plenty, and a flood of callers costs neither threads nor descriptors.
constexpr std::size_t open_connection_limit = 16;

std::string_view take_line(std::string_view& text) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    return line;
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of the first "Authorization" header among `header_lines`, or an empty text without one.
std::string_view authorization(std::string_view header_lines) {
    while (!header_lines.empty()) {
        std::string_view line = take_line(header_lines);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equal_ignoring_case(line.substr(0, colon), "Authorization")) {
            return trim(line.substr(colon + 1));
        }
    }
    return {};
}

std::string_view answer_for(int status) {
    switch (status) {
    case 204:
        return "HTTP/1.0 204 No Content\r\n\r\n";
    case 403:
        return "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
               "403: Forbidden";
    default:
        return "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\n"
               "501: Not Implemented";
    }
}

// "HTTP/1.x NNN reason" → NNN.
std::optional<int> parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    std::string_view code = line.substr(space + 1, 3);
    int status = 0;
    for (char digit : code) {
        if (digit < '0' || digit > '9') return std::nullopt;
        status = status * 10 + (digit - '0');
    }
    if (line.size() > space + 4 && line[space + 4] != ' ' && line[space + 4] != '\r') return std::nullopt;
    return status;
}

// Runs `context` until its work is done or `limit` passes; at the limit, closing `socket` ends the work.
void run_within(asio::io_context& context, tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    context.run_for(limit);
    if (context.stopped()) return;
    boost::system::error_code ignored;
    socket.close(ignored);
    context.run();
}

// One accepted connection; its timer closes it when the caller stays silent.
struct Connection {
    explicit Connection(asio::io_context& context) : socket(context), deadline(context) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    bool listed = true;  // still among the server's open connections
};

}  // namespace

int reactivation_status(std::string_view head, std::string_view token) {
    std::string_view header_lines = head;
    std::string_view request_line = take_line(header_lines);
    auto method_end = request_line.find(' ');
    if (request_line.substr(0, method_end) != "POST") return 501;
    std::string_view rest = method_end == std::string_view::npos ? "" : request_line.substr(method_end + 1);
    auto target_end = rest.find(' ');
    std::string_view target = rest.substr(0, target_end);
    std::string_view version = target_end == std::string_view::npos ? "" : rest.substr(target_end + 1);
    if (target != "/open" || !version.starts_with("HTTP/")) return 403;
    std::string expected = "Bearer " + std::string(token);
    return constant_time_equal(authorization(header_lines), expected) ? 204 : 403;
}

std::optional<int> send_reactivation_request(std::uint16_t port, std::string_view token,
                                             std::chrono::milliseconds limit) {
    const std::string request = "POST /open HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + std::string(token) +
                                "\r\nContent-Length: 0\r\n\r\n";
    std::optional<int> status;
    asio::io_context context;
    tcp::socket socket(context);
    socket.open(tcp::v4());
    keep_from_children(socket.native_handle());
    std::string status_line;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                          asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
            co_await asio::async_read_until(socket, asio::dynamic_buffer(status_line, 1024), "\r\n",
                                            asio::use_awaitable);
            status = parse_status_line(status_line);
        },
        asio::detached);
    run_within(context, socket, limit);
    return status;
}

struct ReactivationServer::Impl {
    std::string token;
    std::shared_ptr<DesktopEventQueue> events;
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    asio::steady_timer retry{context};
    std::uint16_t port = 0;
    std::thread accept_thread;
    // Oldest first; never more than open_connection_limit.
    std::list<std::shared_ptr<Connection>> open;

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors or similar: try again shortly instead of spinning.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](boost::system::error_code waited) {
                    if (!waited) accept_next();
                });
                return;
            }
            keep_from_children(socket.native_handle());
            // The newest caller is the one most likely to be a later start: the oldest gives way to it.
            if (open.size() >= open_connection_limit) drop(open.front());
            auto connection = std::make_shared<Connection>(context);
            connection->socket = std::move(socket);
            open.push_back(connection);
            connection->deadline.expires_after(request_limit);
            connection->deadline.async_wait([this, connection](boost::system::error_code waited) {
                if (!waited) drop(connection);
            });
            asio::co_spawn(context, answer(connection), [this, connection](std::exception_ptr) { drop(connection); });
            accept_next();
        });
    }

    // Closes the connection, which ends whatever still waits on it. Once only.
    void drop(std::shared_ptr<Connection> connection) {  // a copy: it may be the list's own entry
        if (!connection->listed) return;
        connection->listed = false;
        open.remove(connection);
        boost::system::error_code ignored;
        connection->deadline.cancel();
        connection->socket.close(ignored);
    }

    // Reads the head, posts "open" when the request is accepted, answers and closes. Errors of the
    // connection end it silently: nothing is logged.
    asio::awaitable<void> answer(std::shared_ptr<Connection> connection) {
        std::string head;
        std::size_t length = co_await asio::async_read_until(
            connection->socket, asio::dynamic_buffer(head, head_limit), "\r\n\r\n", asio::use_awaitable);
        head.resize(length);
        int status = reactivation_status(head, token);
        if (status == 204) events->post(desktop_event::open);
        co_await asio::async_write(connection->socket, asio::buffer(answer_for(status)), asio::use_awaitable);
        boost::system::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

ReactivationServer::ReactivationServer(std::string token, std::shared_ptr<DesktopEventQueue> events)
    : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    impl_->events = std::move(events);
    impl_->acceptor.open(tcp::v4());
    keep_from_children(impl_->acceptor.native_handle());
    impl_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
}

ReactivationServer::~ReactivationServer() {
    stop();
}

std::uint16_t ReactivationServer::port() const {
    return impl_->port;
}

void ReactivationServer::start() {
    if (impl_->accept_thread.joinable()) return;
    impl_->accept_next();
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        try {
            impl->context.run();
        } catch (...) {
            // Only an allocation failure gets here; the server then simply stops accepting.
        }
    });
}

void ReactivationServer::stop() {
    if (impl_->accept_thread.joinable()) {
        impl_->context.stop();
        impl_->accept_thread.join();
    }
    for (const auto& connection : std::list(impl_->open)) impl_->drop(connection);
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace pistavolo
