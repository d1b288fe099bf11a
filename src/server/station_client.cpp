#include "server/station_client.h"

#include "common/descriptor.h"
#include "common/token.h"
#include "server/completion_hook.h"
#include "server/station_address.h"
#include "server/station_error.h"
#include "server/websocket_frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <limits>
#include <list>

namespace pistavolo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using SteadyTime = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(use_awaitable);
constexpr const char* user_agent = "Pistavolo-PC";
// The body is taken in pieces so that an endless answer stops soon after the limit.
constexpr std::size_t body_piece = 1024;
// The closing handshake must not hold up a disconnect or the shut-down.
constexpr std::chrono::milliseconds closing_limit{1000};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::ip::tcp::endpoint endpoint_of(std::string_view base) {
    return {asio::ip::make_address(station_host(base)), station_port(base)};
}

void throw_on(beast::error_code ec) {
    if (ec) throw boost::system::system_error(ec);
}

// Opened here rather than by the connect, so that no started program can inherit the connection.
void open_for(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint) {
    socket.open(endpoint.protocol());
    keep_from_children(socket.native_handle());
}

asio::awaitable<std::string> read_bounded(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          http::response_parser<http::buffer_body>& parser, std::size_t limit) {
    std::string body;
    char piece[body_piece];
    while (!parser.is_done()) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        auto [ec, ignored] = co_await http::async_read(stream, buffer, parser, as_result);
        if (ec && ec != http::error::need_buffer) throw_on(ec);
        body.append(piece, sizeof piece - parser.get().body().size);
        if (body.size() > limit) throw StationError(station_failure::response_too_large);
    }
    co_return body;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// What the upstream connection has received

// The Station's connection under Beast's WebSocket layer, on the plain socket (the opening's limit is a timer of
// the socket's own, and the open socket is watched by the heartbeat, so Beast's timed stream would only add work
// to every read). It watches what Beast reads: the whole messages among the bytes (once the opening's HTTP head
// has passed) and whether the last read emptied the kernel's buffer. Together they tell whether the next message
// is already here without asking the event loop.
class ObservedStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;

    explicit ObservedStream(asio::any_io_executor executor) : stream_(std::move(executor)) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    asio::ip::tcp::socket& next_layer() noexcept { return stream_; }
    const asio::ip::tcp::socket& next_layer() const noexcept { return stream_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                stream_.async_read_some(
                    buffers, hooked(std::move(handler),
                                    [this, buffers](beast::error_code error, std::size_t size) {
                                        if (!error) observe(buffers, size);
                                    },
                                    stream_.get_executor()));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Whole messages received so far, and whether the kernel held nothing more at the last read.
    std::uint64_t whole_messages() const { return counter_.whole_messages(); }
    bool drained() const { return drained_; }

private:
    template <class MutableBuffers>
    void observe(const MutableBuffers& buffers, std::size_t size) {
        drained_ = size < asio::buffer_size(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
            const asio::mutable_buffer buffer = *it;
            const auto piece = std::min(size, buffer.size());
            take(static_cast<const unsigned char*>(buffer.data()), piece);
            size -= piece;
        }
    }

    void take(const unsigned char* bytes, std::size_t size) {
        static constexpr char head_end[] = "\r\n\r\n";
        while (size > 0 && head_matched_ < 4) {
            const char c = static_cast<char>(*bytes++);
            --size;
            head_matched_ = c == head_end[head_matched_] ? head_matched_ + 1 : c == '\r' ? 1 : 0;
        }
        if (size > 0) counter_.received(bytes, size);
    }

    asio::ip::tcp::socket stream_;
    MessageCounter counter_;
    int head_matched_ = 0;  // how much of the blank line that ends the opening's HTTP head has been seen
    bool drained_ = false;
};

// Beast closes a WebSocket through this; underneath is the plain socket.
template <class Handler>
void async_teardown(beast::role_type role, ObservedStream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// ---------------------------------------------------------------------------------------------------------------
// StationSocket

struct StationSocket::Impl : std::enable_shared_from_this<StationSocket::Impl> {
    Impl(asio::any_io_executor executor, std::chrono::milliseconds heartbeat)
        : ws(executor), heartbeat_timer(executor), heartbeat(heartbeat) {}

    websocket::stream<ObservedStream> ws;
    asio::steady_timer heartbeat_timer;
    std::chrono::milliseconds heartbeat;
    beast::flat_buffer buffer;
    SteadyTime::time_point last_heard = SteadyTime::now();
    bool open = false;
    bool closing = false;  // our closing handshake is under way
    bool writing = false;
    bool pinging = false;
    std::uint64_t messages_read = 0;

    void start() {
        open = true;
        last_heard = SteadyTime::now();
        // Any frame from the Station, pongs and pings included, shows that it is still there.
        ws.control_callback([this](websocket::frame_type, beast::string_view) { last_heard = SteadyTime::now(); });
        asio::co_spawn(ws.get_executor(), keep_alive(shared_from_this()), asio::detached);
    }

    // Ends the socket at once: pending operations complete with an error.
    void drop() {
        open = false;
        heartbeat_timer.cancel();
        // Cancelled before closing: Wine does not complete pending operations of a closed socket.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).cancel(ignored);
        beast::get_lowest_layer(ws).close(ignored);
    }

    // Drops the socket unless the returned timer is cancelled within `limit`.
    std::shared_ptr<asio::steady_timer> guard(std::chrono::milliseconds limit) {
        auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), limit);
        timer->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->drop();
        });
        return timer;
    }

    asio::awaitable<void> wait_until(SteadyTime::time_point when) {
        heartbeat_timer.expires_at(when);
        co_await heartbeat_timer.async_wait(as_result);
    }

    // Pings after `heartbeat` of silence; a ping left without any answer for half of it loses the socket.
    static asio::awaitable<void> keep_alive(std::shared_ptr<Impl> self) {
        while (self->open) {
            auto due = self->last_heard + self->heartbeat;
            if (SteadyTime::now() < due) {
                co_await self->wait_until(due);
                continue;
            }
            auto asked = SteadyTime::now();
            self->pinging = true;
            auto [ec] = co_await self->ws.async_ping({}, as_result);
            self->pinging = false;
            if (!self->open) break;
            if (ec) {
                self->drop();
                break;
            }
            co_await self->wait_until(asked + self->heartbeat / 2);
            if (self->open && self->last_heard < asked) self->drop();
        }
    }
};

StationSocket::StationSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StationSocket::~StationSocket() {
    impl_->drop();
}

bool StationSocket::is_open() const {
    return impl_->open;
}

asio::awaitable<std::optional<StationMessage>> StationSocket::read() {
    auto impl = impl_;  // the socket may be destroyed while the read waits
    if (!impl->open) co_return std::nullopt;
    impl->buffer.clear();
    auto [ec, size] = co_await impl->ws.async_read(impl->buffer, as_result);
    if (ec) {
        // During our own closing handshake the close op still needs the connection for a moment.
        if (!impl->closing) impl->drop();
        co_return std::nullopt;
    }
    impl->last_heard = SteadyTime::now();
    ++impl->messages_read;
    // Filled in member by member: g++ 12 returns garbage for this aggregate braced in the co_return itself.
    StationMessage message;
    message.text = impl->ws.got_text();
    message.data = std::string_view(static_cast<const char*>(impl->buffer.cdata().data()), impl->buffer.size());
    co_return message;
}

bool StationSocket::nothing_more_read() const {
    const auto& stream = impl_->ws.next_layer();
    return stream.drained() && stream.whole_messages() == impl_->messages_read;
}

bool StationSocket::nothing_more_received() const {
    if (!nothing_more_read()) return false;
    boost::system::error_code error;
    const auto waiting = beast::get_lowest_layer(impl_->ws).available(error);
    return !error && waiting == 0;
}

asio::awaitable<bool> StationSocket::send_text(std::string frame, std::chrono::milliseconds limit) {
    auto impl = impl_;
    if (!impl->open || impl->writing) co_return false;
    impl->writing = true;
    impl->ws.text(true);
    auto deadline = impl->guard(limit);
    auto [ec, size] = co_await impl->ws.async_write(asio::buffer(frame), as_result);
    bool in_time = deadline->cancel() == 1;
    impl->writing = false;
    if (ec || !in_time) {
        impl->drop();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> StationSocket::close() {
    auto impl = impl_;
    if (impl->closing) co_return;
    impl->closing = true;
    bool was_open = impl->open;
    impl->open = false;
    impl->heartbeat_timer.cancel();
    // A closing handshake may not overlap a write or a ping, and a cancelled caller cannot wait for one: then
    // the connection is simply cut.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (was_open && !impl->writing && !impl->pinging && !cancelled) {
        auto deadline = impl->guard(closing_limit);
        try {
            co_await impl->ws.async_close(websocket::close_code::normal, as_result);
        } catch (const boost::system::system_error&) {
            // cancelled meanwhile
        }
        deadline->cancel();
    }
    impl->drop();
}

// ---------------------------------------------------------------------------------------------------------------
// StationClient

struct StationClient::State {
    State(asio::any_io_executor executor, StationLimits limits) : executor(std::move(executor)), limits(limits) {}
    asio::any_io_executor executor;
    StationLimits limits;
    bool closed = false;
    std::list<asio::ip::tcp::socket*> exchanges;  // connections in progress, cut by close()
};

namespace {

// Keeps a connection listed in the client while its exchange runs.
class ExchangeEntry {
public:
    ExchangeEntry(std::list<asio::ip::tcp::socket*>& list, asio::ip::tcp::socket& socket)
        : list_(list), entry_(list.insert(list.end(), &socket)) {}
    ExchangeEntry(const ExchangeEntry&) = delete;
    ExchangeEntry& operator=(const ExchangeEntry&) = delete;
    ~ExchangeEntry() { list_.erase(entry_); }

private:
    std::list<asio::ip::tcp::socket*>& list_;
    std::list<asio::ip::tcp::socket*>::iterator entry_;
};

void require_open(bool closed) {
    if (closed) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

StationClient::StationClient(asio::any_io_executor executor, StationLimits limits)
    : state_(std::make_shared<State>(std::move(executor), limits)) {}

StationClient::~StationClient() {
    close();
}

void StationClient::close() {
    state_->closed = true;
    for (auto* socket : state_->exchanges) {
        boost::system::error_code ignored;
        socket->cancel(ignored);
        socket->close(ignored);
    }
}

asio::awaitable<StationAnswer> StationClient::get(std::string base, std::string path,
                                                  std::optional<std::string> authorization, bool read_body) {
    auto state = state_;
    require_open(state->closed);
    beast::tcp_stream stream(state->executor);
    ExchangeEntry entry(state->exchanges, stream.socket());
    // One deadline for the whole exchange: connecting, the request, the answer and its body.
    stream.expires_after(state->limits.exchange);
    const auto station = endpoint_of(base);
    open_for(stream.socket(), station);
    co_await stream.async_connect(station, use_awaitable);

    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, station_authority(base));
    request.set(http::field::user_agent, user_agent);
    request.set(http::field::accept, "*/*");
    request.set(http::field::connection, "close");
    if (authorization) request.set(http::field::authorization, *authorization);
    co_await http::async_write(stream, request, use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // read_bounded applies the real limit
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);

    StationAnswer answer;
    answer.status = parser.get().result_int();
    if (auto challenge = parser.get().find(http::field::www_authenticate); challenge != parser.get().end()) {
        answer.www_authenticate = std::string(challenge->value());
    }
    if (read_body) answer.body = co_await read_bounded(stream, buffer, parser, state->limits.body);
    co_return answer;
}

asio::awaitable<std::unique_ptr<StationSocket>> StationClient::open_socket(std::string base,
                                                                           std::string authorization) {
    auto state = state_;
    require_open(state->closed);
    auto impl = std::make_shared<StationSocket::Impl>(state->executor, state->limits.heartbeat);
    auto& connection = beast::get_lowest_layer(impl->ws);
    ExchangeEntry entry(state->exchanges, connection);
    // The limit covers the opening only; the open socket is watched by the heartbeat instead. Met, it cuts the
    // connection, and the step under way fails.
    struct OpeningLimit {
        std::shared_ptr<asio::steady_timer> timer;
        ~OpeningLimit() { timer->cancel(); }
    } opening_limit{impl->guard(state->limits.exchange)};
    const auto station = endpoint_of(base);
    open_for(connection, station);
    co_await connection.async_connect(station, use_awaitable);

    impl->ws.set_option(websocket::stream_base::decorator([authorization, base](websocket::request_type& request) {
        request.set(http::field::user_agent, user_agent);
        request.set(http::field::authorization, authorization);
        request.set(http::field::origin, base);
    }));
    impl->ws.read_message_max(state->limits.message);
    websocket::response_type response;
    auto [ec] = co_await impl->ws.async_handshake(response, station_authority(base), "/timerws", as_result);
    if (ec) {
        if (is_redirect(response.result_int())) throw StationError(station_failure::redirect);
        throw_on(ec);
    }
    // Met at the very end: the connection is being cut, whatever the handshake said.
    if (opening_limit.timer->cancel() == 0) throw boost::system::system_error(asio::error::timed_out);
    // The decorator holds the credentials; the open socket needs it no more.
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    websocket::stream_base::timeout closing{};
    closing.handshake_timeout = closing_limit;
    closing.idle_timeout = websocket::stream_base::none();
    closing.keep_alive_pings = false;
    impl->ws.set_option(closing);
    impl->start();
    co_return std::unique_ptr<StationSocket>(new StationSocket(std::move(impl)));
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    return "Basic " + base64(pair);
}

}  // namespace pistavolo
