#include "server/websocket_connection.h"

#include "server/completion_hook.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

namespace pistavolo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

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
        limit_library_handshakes(seconds(settings_.close_limit));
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
            if (auto self = weak.lock()) {
                self->took_bytes();
                self->library_idle();
            }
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
    void on_overdue(std::function<void()> callback) { overdue_callback_ = std::move(callback); }

    static asio::awaitable<void> close(std::shared_ptr<WebSocketCore> self, std::uint16_t code, std::string reason) {
        if (!self->close_started_ && !self->finished_ && self->ws_.is_open()) {
            self->close_started_ = true;
            self->set_deadline(self->settings_.close_limit);
            // The library's own limit would run from the start of the close, however much the client still takes.
            self->limit_library_handshakes(websocket::stream_base::none());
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

    // The library's limit for the opening and closing handshakes; it has no other time-outs.
    void limit_library_handshakes(std::chrono::steady_clock::duration limit) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limit;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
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
        write_rest();
    }

    // The rest of a message, piece by piece, so that every piece the client takes counts while it is closing.
    void write_rest() {
        ws_.next_layer().next_layer().async_write_some(
            asio::buffer(*message_) + written_,
            [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                if (error) {
                    self->abort();
                    return self->message_done();
                }
                self->written_ += size;
                self->took_bytes();
                if (self->written_ < self->message_->size()) return self->write_rest();
                self->message_done();
            });
    }

    // A client that is being closed and still takes bytes (the rest of a message, then the close frame) gets the
    // closing limit anew from each piece: only one that takes nothing for that long is cut.
    void took_bytes() {
        if (close_started_ && !finished_) deadline_ = std::chrono::steady_clock::now() + seconds(settings_.close_limit);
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

    // Watches the connection: reports a send that overruns its deadline (the owner then closes the connection;
    // without an owner that listens the connection is dropped), drops the connection when a close overruns its
    // deadline, pings after a quiet spell, and drops it when a ping is left without any answer for half that
    // spell. Pings are sent without waiting here, so that a stalled send never keeps the deadlines from being
    // watched.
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
            if (std::chrono::steady_clock::now() >= deadline_) {
                abort();
                co_return;
            }
            if (std::chrono::steady_clock::now() >= message_deadline_) {
                // The message goes on being written; a close waits behind it with a deadline of its own.
                message_deadline_ = never;
                if (!close_started_) {
                    if (!overdue_callback_) {
                        abort();
                        co_return;
                    }
                    overdue_callback_();
                }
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
    std::function<void()> overdue_callback_;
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
        core_->on_overdue(nullptr);
        core_->abort();
    }

    asio::awaitable<std::optional<WebSocketMessage>> receive() override { return WebSocketCore::receive(core_); }
    bool write(const std::shared_ptr<const std::string>& frame) override { return core_->write(frame); }
    bool writing() const override { return core_->writing(); }
    void on_written(std::function<void()> callback) override { core_->on_written(std::move(callback)); }
    void on_overdue(std::function<void()> callback) override { core_->on_overdue(std::move(callback)); }
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        return WebSocketCore::close(core_, code, std::move(reason));
    }
    void abort() override { core_->abort(); }

private:
    std::shared_ptr<WebSocketCore> core_;
};

}  // namespace

asio::awaitable<std::unique_ptr<WebSocket>> accept_websocket_connection(
    tcp::socket socket, http::request<http::string_body> request, const WebSocketSettings& settings,
    std::list<std::function<void()>>& open_connections) {
    auto core = std::make_shared<WebSocketCore>(std::move(socket), settings, open_connections);
    if (!co_await core->accept(std::move(request))) co_return nullptr;
    co_return std::make_unique<BeastWebSocket>(std::move(core));
}

}  // namespace pistavolo
