#include "server/http_server.h"

#include "common/descriptor.h"
#include "common/descriptor_limit.h"
#include "common/exclusive_bind.h"
#include "server/request_head.h"
#include "server/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>

namespace pistavolo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The connection ended underneath a handler (after a WebSocket upgrade began); nothing more is written.
struct ConnectionGone : std::exception {};

Response plain_error(int status, const std::string& text) {
    Response response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = text;
    return response;
}

RequestHead head_of(const http::request<http::string_body>& request) {
    RequestHead head;
    head.version = request.version();
    head.fields.reserve(16);
    for (const auto& field : request) head.fields.emplace_back(field.name_string(), field.value());
    return head;
}

// An answer with the status line's reason phrase matching the body's "code: reason" texts.
http::response<http::string_body> plain_answer(int status, unsigned version, std::string body) {
    http::response<http::string_body> answer{static_cast<http::status>(status), version};
    answer.reason(reason_phrase(status));
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body() = std::move(body);
    answer.keep_alive(false);
    answer.prepare_payload();
    return answer;
}

// Ends a connection after its last answer. What the client sent behind it (a body never read, a request
// hidden in one) is read and dropped for a short while, never answered: a close with unread bytes would be
// a reset, which can destroy the answer before the client has read it.
asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
    constexpr double linger_limit = 2.0;
    constexpr std::size_t linger_bytes = 64 * 1024;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(seconds(linger_limit));
    std::array<char, 4096> sink;
    for (std::size_t dropped = 0; dropped < linger_bytes;) {
        auto [read_error, size] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
        if (read_error) break;
        dropped += size;
    }
    stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
}

// Sends a refusal after which the connection is not trusted, and ends it.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, http::response<http::string_body> answer) {
    constexpr double write_limit = 10.0;
    stream.expires_after(seconds(write_limit));
    auto [write_error, written] = co_await http::async_write(stream, answer, nothrow);
    if (!write_error) co_await close_after_answer(stream);
}

}  // namespace

struct HttpServer::Listener {
    explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    std::string address;
    bool accepting = false;
};

// Every connection costs a descriptor: the process asks for all the system allows before it serves, and the
// bounds on pending connections leave room within what it got.
HttpServer::HttpServer(asio::io_context& io, App& app, HttpLimits limits)
    : io_(io), app_(app), limits_(limits), pending_(connection_limits_for(raise_descriptor_limit())) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::listen(const std::string& address, unsigned short port, int backlog) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    tcp::acceptor acceptor(io_);
    bind_exclusively(acceptor, endpoint);
    acceptor.listen(backlog);
    unsigned short bound = acceptor.local_endpoint().port();
    adopt(std::move(acceptor));
    return bound;
}

void HttpServer::adopt(tcp::acceptor acceptor) {
    keep_from_children(acceptor.native_handle());
    auto listener = std::make_shared<Listener>(std::move(acceptor));
    listener->address = listener->acceptor.local_endpoint().address().to_string();
    listeners_.push_back(listener);
    if (running_) start_accepting(*listener);
}

void HttpServer::stop_listening(const std::string& address) {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if ((*it)->address == address) {
            boost::system::error_code ignored;
            (*it)->acceptor.close(ignored);
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<tcp::endpoint> HttpServer::endpoints() const {
    std::vector<tcp::endpoint> result;
    for (const auto& listener : listeners_) {
        boost::system::error_code ec;
        auto endpoint = listener->acceptor.local_endpoint(ec);
        if (!ec) result.push_back(endpoint);
    }
    return result;
}

void HttpServer::start_accepting(Listener& listener) {
    if (listener.accepting) return;
    listener.accepting = true;
    for (auto& candidate : listeners_) {
        if (candidate.get() == &listener) {
            asio::co_spawn(io_, accept_loop(candidate), asio::detached);
            return;
        }
    }
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<Listener> listener) {
    while (listener->acceptor.is_open()) {
        auto [ec, socket] = co_await listener->acceptor.async_accept(nothrow);
        if (ec) {
            if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
            // Out of descriptors and the like: let the condition pass instead of spinning.
            asio::steady_timer pause(io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(nothrow);
            continue;
        }
        keep_from_children(socket.native_handle());
        // A source that holds its share already is dropped at once, before a byte is read: the operator on
        // loopback and the other venue devices keep their room.
        boost::system::error_code endpoint_error;
        const auto remote = socket.remote_endpoint(endpoint_error);
        if (endpoint_error) continue;
        auto pending = pending_.admit(remote.address().to_string(), remote.address().is_loopback());
        if (!pending) continue;
        asio::co_spawn(io_, serve(std::move(socket), std::move(*pending)), asio::detached);
    }
}

asio::awaitable<void> HttpServer::run() {
    stopped_ = std::make_unique<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
    if (app_.startup) co_await app_.startup();
    running_ = true;
    if (!stopping_) {
        for (auto& listener : listeners_) start_accepting(*listener);
        while (!stopping_) co_await stopped_->async_wait(nothrow);
    }
    running_ = false;
    if (app_.cleanup) co_await app_.cleanup();
    // Whatever is still connected now is dropped without ceremony.
    auto drops = open_connections_;
    for (auto& drop : drops) drop();
}

void HttpServer::stop() {
    stopping_ = true;
    for (auto& listener : listeners_) {
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
    }
    listeners_.clear();
    if (stopped_) stopped_->cancel();
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket, PendingConnections::Ticket pending) {
    boost::system::error_code endpoint_error;
    auto remote = socket.remote_endpoint(endpoint_error);
    std::string remote_address = endpoint_error ? std::string() : remote.address().to_string();
    const double head_wait =
        !endpoint_error && remote.address().is_loopback() ? limits_.request_read : limits_.venue_head_wait;
    // Small status messages must not wait for delayed acknowledgements on a real network.
    boost::system::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);

    auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
    OpenConnection registration(open_connections_, [&stream] {
        if (stream) {
            boost::system::error_code ignored;
            stream->socket().cancel(ignored);
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->socket().close(ignored);
        }
    });
    beast::flat_buffer buffer;

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
        parser.body_limit(boost::none);  // the body limit applies when a handler reads the body
        stream->expires_after(seconds(head_wait));
        auto [read_error, read_size] = co_await http::async_read_header(*stream, buffer, parser, nothrow);
        if (read_error) {
            bool malformed = read_error != http::error::end_of_stream &&
                             read_error.category() == make_error_code(http::error::bad_target).category();
            if (malformed || read_error == http::error::header_limit) {
                co_await refuse_and_close(*stream, plain_answer(400, 11, HttpError(400).what()));
            }
            boost::system::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        stream->expires_never();

        const auto& head = parser.get();
        const RequestHead fields = head_of(head);
        if (auto refusal = head_refusal(fields)) {
            co_await refuse_and_close(*stream, plain_answer(*refusal, head.version(), HttpError(*refusal).what()));
            co_return;
        }
        Request request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        request.path = request.target.substr(0, request.target.find('?'));
        if (auto host = head.find(http::field::host); host != head.end()) request.host = std::string(host->value());
        if (auto origin = head.find(http::field::origin); origin != head.end())
            request.origin = std::string(origin->value());
        if (auto range = head.find(http::field::range); range != head.end()) request.range = std::string(range->value());
        request.repeated_origin = fields.count("Origin") > 1;
        request.remote_address = remote_address;
        request.websocket_upgrade = websocket::is_upgrade(head);

        bool body_read = false;
        bool body_failed = false;
        bool upgraded = false;
        request.read_body = [&]() -> asio::awaitable<std::string> {
            if (!body_read && !parser.is_done()) {
                auto declared = parser.content_length();
                if (declared && *declared > app_.body_limit) {
                    body_failed = true;
                    throw HttpError(413);
                }
                parser.body_limit(app_.body_limit);
                stream->expires_after(seconds(limits_.request_read));
                auto [body_error, body_size] = co_await http::async_read(*stream, buffer, parser, nothrow);
                stream->expires_never();
                if (body_error) {
                    body_failed = true;
                    if (body_error == http::error::body_limit) throw HttpError(413);
                    throw HttpError(400);
                }
            }
            body_read = true;
            co_return parser.get().body();
        };
        request.accept_websocket =
            [&](const WebSocketSettings& settings) -> asio::awaitable<std::unique_ptr<WebSocket>> {
            if (!websocket_opening_valid(fields, request.method)) throw HttpError(400);
            upgraded = true;
            // From here the client limit bounds it.
            pending.release();
            auto socket = stream->release_socket();
            stream.reset();
            if (settings.send_buffer > 0) {
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::send_buffer_size(settings.send_buffer), ignored);
            }
            auto connection =
                co_await accept_websocket_connection(std::move(socket), parser.release(), settings, open_connections_);
            if (!connection) throw ConnectionGone();
            co_return connection;
        };

        Response response;
        try {
            Handler handler = app_.router.route(request);
            response = co_await app_.middleware(request, handler);
        } catch (const HttpError& error) {
            response = plain_error(error.status(), error.what());
        } catch (const ConnectionGone&) {
            co_return;
        } catch (const std::exception&) {
            response = plain_error(500, "500: Internal Server Error");
        }
        if (upgraded || !stream) co_return;

        http::response<http::string_body> answer{static_cast<http::status>(response.status), head.version()};
        answer.reason(reason_phrase(response.status));
        if (!response.content_type.empty()) answer.set(http::field::content_type, response.content_type);
        for (const auto& [name, value] : response.headers) answer.set(name, value);
        answer.body() = std::move(response.body);
        answer.prepare_payload();
        bool head_only = request.method == "HEAD";
        // A body that was never read, or failed to arrive, leaves the connection unusable for another request.
        bool keep_alive = parser.keep_alive() && !body_failed && (body_read || parser.is_done());
        answer.keep_alive(keep_alive);
        stream->expires_after(seconds(limits_.request_read));
        boost::system::error_code write_error;
        if (head_only) {
            http::response_serializer<http::string_body> serializer(answer);
            serializer.split(true);
            std::tie(write_error, std::ignore) = co_await http::async_write_header(*stream, serializer, nothrow);
        } else {
            std::tie(write_error, std::ignore) = co_await http::async_write(*stream, answer, nothrow);
        }
        stream->expires_never();
        if (write_error) {
            boost::system::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        if (!keep_alive) {
            co_await close_after_answer(*stream);
            co_return;
        }
    }
}

}  // namespace pistavolo
