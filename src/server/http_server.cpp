#include "server/http_server.h"

#include "common/descriptor.h"
#include "common/descriptor_limit.h"
#include "common/exclusive_bind.h"
#include "server/completion_hook.h"
#include "server/request_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// The connection ended underneath a handler (after a WebSocket upgrade began); nothing more is written.
struct ConnectionGone : std::exception {};

// A registration in the server's list of open connections, removed when the connection ends.
class OpenConnection {
public:
    OpenConnection(std::list<std::function<void()>>& list, std::function<void()> drop)
        : list_(list), entry_(list.insert(list.end(), std::move(drop))) {}
    ~OpenConnection() { list_.erase(entry_); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    std::list<std::function<void()>>& list_;
    std::list<std::function<void()>>::iterator entry_;
};

// A client's socket under the WebSocket library, shared between the library's writes (the opening's answer,
// pings, pongs, closes) and the messages the connection writes itself, framed once for every client. Frames never
// interleave: a message starts only while none of the library's writes is under way, and a write of the
// library's that comes while a message is still being written waits until that message is done.
// The library's handshake answer carries a Server field naming the library and its version, which it always
// adds; while writes are held the answer is kept instead, to be written without the field.
class ClientSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit ClientSocket(tcp::socket socket) : socket_(std::move(socket)) {}
    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }
    const tcp::socket& next_layer() const { return socket_; }

    // While held, writes complete at once and their bytes are kept instead of sent.
    void hold_writes(bool hold) { holding_ = hold; }
    std::string take_held() { return std::exchange(held_, {}); }

    // One of the library's writes is under way: a message must not start now.
    bool library_writing() const { return library_writes_ > 0; }
    // Called, through the event loop, when the library's last write has ended.
    void on_library_idle(std::function<void()> callback) { library_idle_ = std::move(callback); }
    // While a message is being written the library's writes wait; releasing starts the one that waits.
    void message_under_way(bool under_way) {
        message_under_way_ = under_way;
        if (!under_way && waiting_write_) std::exchange(waiting_write_, nullptr)();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (holding_) return keep(buffers, std::move(handler));
                if (!message_under_way_) return library_write(buffers, std::move(handler));
                // The library writes one frame at a time, so at most one write waits here.
                auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
                waiting_write_ = [this, waiting, buffers] { library_write(buffers, std::move(*waiting)); };
            },
            token, buffers);
    }

private:
    template <class Buffers, class Handler>
    void keep(const Buffers& buffers, Handler handler) {
        std::size_t size = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer buffer = *it;
            held_.append(static_cast<const char*>(buffer.data()), buffer.size());
            size += buffer.size();
        }
        auto executor = asio::get_associated_executor(handler, socket_.get_executor());
        asio::post(executor, [handler = std::move(handler), size]() mutable {
            std::move(handler)(boost::system::error_code(), size);
        });
    }

    // A frame's next piece, if any, is asked for from within the completion, so the count only drops to zero
    // between frames; the message that may wait for that moment is told through the event loop.
    template <class Buffers, class Handler>
    void library_write(const Buffers& buffers, Handler handler) {
        ++library_writes_;
        socket_.async_write_some(buffers, hooked(std::move(handler),
                                                 [this](boost::system::error_code, std::size_t) {
                                                     if (--library_writes_ == 0 && library_idle_) {
                                                         asio::post(socket_.get_executor(), library_idle_);
                                                     }
                                                 },
                                                 socket_.get_executor()));
    }

    tcp::socket socket_;
    std::string held_;
    bool holding_ = false;
    int library_writes_ = 0;
    bool message_under_way_ = false;
    std::function<void()> waiting_write_;  // the library's write held back by a message
    std::function<void()> library_idle_;
};

template <class Handler>
void async_teardown(beast::role_type role, ClientSocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The head of an HTTP answer without its Server fields.
std::string without_server_field(std::string answer) {
    auto end_of_head = answer.find("\r\n\r\n");
    for (std::size_t line = answer.find("\r\n"); line != std::string::npos && line < end_of_head;) {
        std::size_t next = answer.find("\r\n", line + 2);
        if (beast::iequals(std::string_view(answer).substr(line + 2, 7), "server:")) {
            answer.erase(line, next - line);
            end_of_head -= next - line;
        } else {
            line = next;
        }
    }
    return answer;
}

// The state of one upgraded connection. Shared with its monitor task, so that the task can end safely
// after the handler has let go of the connection. It runs on the bare socket: every deadline is the
// monitor's, so a timed stream layer would only add work to each write.
class WebSocketCore : public std::enable_shared_from_this<WebSocketCore> {
public:
    WebSocketCore(tcp::socket socket, const WebSocketSettings& settings,
                  std::list<std::function<void()>>& open_connections)
        : ws_(std::move(socket)),
          settings_(settings),
          finished_signal_(ws_.get_executor(), std::chrono::steady_clock::time_point::max()),
          monitor_timer_(ws_.get_executor(), never),
          registration_(open_connections, [this] { abort(); }) {}

    // Answers the opening. The answer is written while admission is held, so a client that does not read
    // (its window full of earlier answers) is dropped after the short handshake limit instead of holding
    // every other admission for the length of a send.
    asio::awaitable<bool> accept(http::request<http::string_body> request) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = seconds(settings_.close_limit);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(settings_.max_message);
        ws_.auto_fragment(false);
        ws_.text(true);
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = now(); });
        ws_.next_layer().hold_writes(true);
        auto [ec] = co_await ws_.async_accept(request, nothrow);
        ws_.next_layer().hold_writes(false);
        auto answer = without_server_field(ws_.next_layer().take_held());
        if (ec) {
            abort();
            co_return false;
        }
        asio::steady_timer limit(ws_.get_executor(), seconds(settings_.handshake_limit));
        auto written = co_await (asio::async_write(ws_.next_layer().next_layer(), asio::buffer(answer), nothrow) ||
                                 limit.async_wait(nothrow));
        if (written.index() != 0 || std::get<0>(std::get<0>(written))) {
            abort();
            co_return false;
        }
        boost::system::error_code ignored;
        ws_.next_layer().next_layer().non_blocking(true, ignored);
        ws_.next_layer().on_library_idle([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->library_idle();
        });
        heard_ = now();
        asio::co_spawn(ws_.get_executor(),
                       [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->monitor(); },
                       asio::detached);
        co_return true;
    }

    // The operations below are static coroutines that hold the core themselves, so that a caller can hand
    // their awaitable straight on without a coroutine frame of its own to keep the core alive.

    static asio::awaitable<std::optional<WebSocketMessage>> receive(std::shared_ptr<WebSocketCore> self) {
        if (self->finished_) co_return std::nullopt;
        auto [ec, size] = co_await self->ws_.async_read(self->buffer_, nothrow);
        if (ec) {
            // Beast has already answered protocol errors (an over-long message with 1009) and close frames.
            self->finish();
            co_return std::nullopt;
        }
        self->heard_ = now();
        WebSocketMessage message{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
        self->buffer_.consume(self->buffer_.size());
        co_return message;
    }

    // See WebSocket::write. Whatever the kernel takes at once is written by this call; only the rest of a message
    // (a client slow to read) goes through the event loop.
    bool write(const std::shared_ptr<const std::string>& frame) {
        BOOST_ASSERT(!message_);
        if (finished_ || close_started_) return false;
        written_ = 0;
        if (ws_.next_layer().library_writing()) {
            message_ = frame;
            waits_for_library_ = true;  // on_library_idle starts it
            watch_message();
            return true;
        }
        inside_write_ = true;
        write_message(frame);
        inside_write_ = false;
        return !finished_;
    }

    bool writing() const { return message_ != nullptr; }
    void on_written(std::function<void()> callback) { written_callback_ = std::move(callback); }

    static asio::awaitable<void> close(std::shared_ptr<WebSocketCore> self, std::uint16_t code, std::string reason) {
        if (!self->close_started_ && !self->finished_ && self->ws_.is_open()) {
            self->close_started_ = true;
            self->set_deadline(self->settings_.close_limit);
            websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
            // With a read pending, that read receives the peer's close frame and ends the connection; the
            // close operation itself may then wait for ever, so the end of the connection also completes it.
            co_await (self->ws_.async_close(why, nothrow) || self->finished_signal_.async_wait(nothrow));
            self->finish();
            co_return;
        }
        while (!self->finished_) co_await self->finished_signal_.async_wait(nothrow);
    }

    void abort() {
        boost::system::error_code ignored;
        auto& socket = ws_.next_layer().next_layer();
        if (socket.is_open()) {
            // Pending operations are cancelled first: Wine does not complete them when the socket closes.
            socket.cancel(ignored);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        finish();
    }

private:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr time_point never = time_point::max();

    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        monitor_timer_.cancel();
        finished_signal_.cancel();
        // A message still waiting for the library's write will never start; one being written ends with the
        // socket's error.
        if (waits_for_library_) {
            asio::post(ws_.get_executor(), [self = shared_from_this()] { self->library_idle(); });
        }
    }

    // Writes what the socket takes now without waiting; the rest goes out in the background while the library's
    // writes wait behind it, and only then is the frame kept.
    void write_message(const std::shared_ptr<const std::string>& frame) {
        waits_for_library_ = false;
        auto& socket = ws_.next_layer().next_layer();
        boost::system::error_code error;
        written_ += socket.write_some(asio::buffer(*frame) + written_, error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            abort();
            message_done();
            return;
        }
        if (written_ == frame->size()) {
            message_done();
            return;
        }
        if (message_ != frame) message_ = frame;
        watch_message();
        ws_.next_layer().message_under_way(true);
        asio::async_write(socket, asio::buffer(*message_) + written_,
                          [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              if (error) self->abort();
                              self->message_done();
                          });
    }

    void message_done() {
        message_.reset();
        waits_for_library_ = false;
        message_deadline_ = never;
        ws_.next_layer().message_under_way(false);
        if (!inside_write_ && written_callback_) written_callback_();
    }

    void watch_message() {
        if (message_deadline_ != never) return;
        message_deadline_ = std::chrono::steady_clock::now() + seconds(settings_.send_limit);
        wake_monitor_by(message_deadline_);
    }

    // The library's write that kept a message waiting has ended.
    void library_idle() {
        if (!waits_for_library_ || ws_.next_layer().library_writing()) return;
        if (finished_) return message_done();
        const auto frame = message_;  // message_done lets go of message_
        write_message(frame);
    }

    // A close that is not done by then drops the connection.
    void set_deadline(double limit) {
        deadline_ = std::chrono::steady_clock::now() + seconds(limit);
        wake_monitor_by(deadline_);
    }

    void wake_monitor_by(time_point deadline) {
        if (monitor_timer_.expiry() > deadline) monitor_timer_.expires_at(deadline);  // wakes the monitor
    }

    // Watches the connection: drops it when a send or close overruns its deadline, pings after a quiet spell,
    // and drops it when a ping is left without any answer for half that spell. Pings are sent without waiting
    // here, so that a stalled send never keeps the deadlines from being watched.
    asio::awaitable<void> monitor() {
        const double quiet = settings_.heartbeat;
        double pinged_at = 0;
        while (!finished_) {
            double heartbeat_due = pinged_at > 0 ? pinged_at + quiet / 2 : heard_ + quiet;
            auto wake = std::min({deadline_, message_deadline_,
                                  std::chrono::steady_clock::now() + seconds(heartbeat_due - now())});
            monitor_timer_.expires_at(wake);
            co_await monitor_timer_.async_wait(nothrow);
            if (finished_) co_return;
            if (std::chrono::steady_clock::now() >= std::min(deadline_, message_deadline_)) {
                abort();
                co_return;
            }
            if (pinged_at > 0) {
                if (heard_ >= pinged_at) {
                    pinged_at = 0;
                } else if (now() >= pinged_at + quiet / 2) {
                    abort();
                    co_return;
                }
            } else if (now() - heard_ >= quiet) {
                pinged_at = now();
                ws_.async_ping({}, [self = shared_from_this()](boost::system::error_code) {});
            }
        }
    }

    websocket::stream<ClientSocket> ws_;
    WebSocketSettings settings_;
    beast::flat_buffer buffer_;
    asio::steady_timer finished_signal_;
    asio::steady_timer monitor_timer_;
    time_point deadline_ = never;          // of a close
    time_point message_deadline_ = never;  // of the message being written
    std::shared_ptr<const std::string> message_;  // the frame being written, or waiting for the library's write
    std::size_t written_ = 0;
    bool waits_for_library_ = false;
    bool inside_write_ = false;
    std::function<void()> written_callback_;
    OpenConnection registration_;
    double heard_ = 0;
    bool close_started_ = false;
    bool finished_ = false;
};

// The handler's handle on a connection; letting go of it drops the connection.
class BeastWebSocket final : public WebSocket {
public:
    explicit BeastWebSocket(std::shared_ptr<WebSocketCore> core) : core_(std::move(core)) {}
    ~BeastWebSocket() override {
        core_->on_written(nullptr);
        core_->abort();
    }

    asio::awaitable<std::optional<WebSocketMessage>> receive() override { return WebSocketCore::receive(core_); }
    bool write(const std::shared_ptr<const std::string>& frame) override { return core_->write(frame); }
    bool writing() const override { return core_->writing(); }
    void on_written(std::function<void()> callback) override { core_->on_written(std::move(callback)); }
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        return WebSocketCore::close(core_, code, std::move(reason));
    }
    void abort() override { core_->abort(); }

private:
    std::shared_ptr<WebSocketCore> core_;
};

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
            auto core = std::make_shared<WebSocketCore>(std::move(socket), settings, open_connections_);
            bool accepted = co_await core->accept(parser.release());
            if (!accepted) throw ConnectionGone();
            co_return std::make_unique<BeastWebSocket>(std::move(core));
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
