#include "support/fake_station.h"

#include "common/token.h"
#include "support/socket_setup.h"
#include "support/run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace pistavolo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
    enum class Kind { text, binary, close, stall } kind;
    std::string data;
};

// One accepted WebSocket: a reader coroutine and a writer coroutine that drains the outbox.
struct Socket {
    explicit Socket(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::deque<Outgoing> outbox;
    bool ended = false;
    bool deaf = false;

    void send(Outgoing item) {
        if (ended) return;
        outbox.push_back(std::move(item));
        wake.cancel();
    }
    void end() {
        ended = true;
        wake.cancel();
    }
    // Cancelling the TCP operations leaves the connection up but the WebSocket unusable: the pending read
    // stops, so pings go unanswered, and nothing more is written.
    void fall_silent() {
        deaf = true;
        end();
        beast::get_lowest_layer(ws).cancel();
    }
    void cut() {
        end();
        beast::get_lowest_layer(ws).close();
    }
};

// The head of an unmasked text frame that announces 256 bytes of payload, and the first few of them.
std::string partial_frame() {
    std::string frame{'\x81', '\x7e', '\x01', '\x00'};
    return frame + R"({"time": 1)";
}

// Keeps a connection listed for as long as the owner lives.
class Listed {
public:
    Listed(std::list<beast::tcp_stream*>& list, beast::tcp_stream& item)
        : list_(list), entry_(list.insert(list.end(), &item)) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() { list_.erase(entry_); }

private:
    std::list<beast::tcp_stream*>& list_;
    std::list<beast::tcp_stream*>::iterator entry_;
};

// A program that the test starts later (the bridge under test) must not inherit the station's sockets: it would
// keep the port bound and connections half open after the station has gone.
template <typename Socket>
Socket& not_inherited(Socket& socket) {
    keep_from_children(socket.native_handle());
    return socket;
}

std::string base_of(const tcp::acceptor& acceptor) {
    auto local = acceptor.local_endpoint();
    return "http://" + local.address().to_string() + ":" + std::to_string(local.port());
}

}  // namespace

struct FakeStation::State {
    State(asio::io_context& io, const std::string& address, unsigned short port)
        : io(io),
          acceptor(io, tcp::endpoint(asio::ip::make_address(address), port)),
          base(base_of(not_inherited(acceptor))) {}

    // Touched on the loop only (or while it is stopped).
    asio::io_context& io;
    tcp::acceptor acceptor;
    const std::string base;
    std::list<beast::tcp_stream*> connections;   // plain HTTP exchanges in progress
    std::list<std::shared_ptr<Socket>> sockets;  // open WebSockets
    std::list<std::shared_ptr<Socket>> silent;   // deaf ones, kept connected until the station stops

    // Shared with the test's thread.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t changes = 0;
    FakeScript script;
    std::vector<SeenRequest> requests;
    std::vector<std::string> frames;
    std::size_t pings = 0;
    std::size_t open_sockets = 0;
    std::size_t flooded = 0;

    template <typename Read>
    auto locked(Read read) const {
        std::lock_guard lock(mutex);
        return read();
    }
    template <typename Change>
    void record(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
            ++changes;
        }
        changed.notify_all();
    }

    std::string authorization_locked() const { return "Basic " + base64(script.user + ":" + script.password); }

    FakeAnswer answer_for(const http::request<http::string_body>& request) const {
        std::string path(request.target());
        auto presented = request.find(http::field::authorization);
        std::lock_guard lock(mutex);
        if (path == "/connect") return script.portal;
        if (path == "/device-info") {
            bool right = presented != request.end() && presented->value() == authorization_locked();
            return right ? script.device_info : script.challenge;
        }
        auto page = script.pages.find(path);
        return page == script.pages.end() ? FakeAnswer{404, "404: Not Found", {}} : page->second;
    }

    // Every connection, upgraded or not, is cut; the coroutines that served them end on their own.
    void cut_connections() {
        for (auto* connection : connections) connection->close();
        for (auto* list : {&sockets, &silent}) {
            for (auto& socket : *list) socket->cut();
        }
        silent.clear();
    }

    // The answer to a WebSocket opening, or nothing when the upgrade may go ahead.
    std::optional<FakeAnswer> refusal_for(const http::request<http::string_body>& request) const {
        auto presented = request.find(http::field::authorization);
        auto origin = request.find(http::field::origin);
        std::lock_guard lock(mutex);
        if (script.socket_refusal) return script.socket_refusal;
        if (presented == request.end() || presented->value() != authorization_locked()) return script.challenge;
        if (origin == request.end() || origin->value() != script.origin.value_or(base)) {
            return FakeAnswer{403, "403: Forbidden", {}};
        }
        return std::nullopt;
    }
};

namespace {

using StatePtr = std::shared_ptr<FakeStation::State>;

asio::awaitable<void> answer(beast::tcp_stream& stream, FakeAnswer answer) {
    if (answer.never) {
        // Hold the connection until the client gives up or the station stops.
        char sink[256];
        while (true) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_result);
            if (ec) co_return;
        }
    }
    if (answer.delay.count() > 0) {
        asio::steady_timer pause(stream.get_executor(), answer.delay);
        co_await pause.async_wait(as_result);
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = answer.body;
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, as_result);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// {"command_ack": id} for a frame that carries a command_id, when the script acknowledges.
std::optional<std::string> acknowledgement(const FakeStation::State& state, const std::string& frame) {
    if (!state.locked([&] { return state.script.auto_ack; })) return std::nullopt;
    boost::system::error_code parse_error;
    auto command = boost::json::parse(frame, parse_error);
    if (parse_error || !command.is_object()) return std::nullopt;
    const auto* id = command.get_object().if_contains("command_id");
    if (!id) return std::nullopt;
    return "{\"command_ack\": " + boost::json::serialize(*id) + "}";
}

asio::awaitable<void> read_socket(StatePtr state, std::shared_ptr<Socket> socket) {
    beast::flat_buffer buffer;
    while (true) {
        auto [ec, n] = co_await socket->ws.async_read(buffer, as_result);
        if (ec) break;
        if (socket->ws.got_text()) {
            std::string frame = beast::buffers_to_string(buffer.data());
            if (auto ack = acknowledgement(*state, frame)) socket->send({Outgoing::Kind::text, *ack});
            state->record([&] { state->frames.push_back(std::move(frame)); });
        }
        buffer.clear();
    }
    socket->end();
    state->sockets.remove(socket);
    if (socket->deaf) state->silent.push_back(socket);
    state->record([&] { --state->open_sockets; });
}

asio::awaitable<void> write_socket(std::shared_ptr<Socket> socket) {
    while (true) {
        while (socket->outbox.empty() && !socket->ended) {
            socket->wake.expires_at(asio::steady_timer::time_point::max());
            co_await socket->wake.async_wait(as_result);
        }
        if (socket->ended) co_return;
        Outgoing item = std::move(socket->outbox.front());
        socket->outbox.pop_front();
        if (item.kind == Outgoing::Kind::close) {
            co_await socket->ws.async_close(websocket::close_code::normal, as_result);
            co_return;
        }
        if (item.kind == Outgoing::Kind::stall) {
            // Written by the writer, in order, so that it never lands inside another frame.
            auto partial = partial_frame();
            co_await asio::async_write(beast::get_lowest_layer(socket->ws).socket(), asio::buffer(partial),
                                       as_result);
            socket->fall_silent();
            co_return;
        }
        socket->ws.text(item.kind == Outgoing::Kind::text);
        auto [ec, n] = co_await socket->ws.async_write(asio::buffer(item.data), as_result);
        if (ec) co_return;
    }
}

asio::awaitable<void> accept_socket(StatePtr state, beast::tcp_stream stream,
                                    http::request<http::string_body> request) {
    auto socket = std::make_shared<Socket>(std::move(stream));
    // The socket lives inside the state, so the callback must not own the state.
    socket->ws.control_callback([raw = state.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) raw->record([raw] { ++raw->pings; });
    });
    // Listed before the upgrade completes: the client may see the upgrade, and a test push, before this
    // coroutine resumes; the outbox holds such a push until the writer starts.
    state->sockets.push_back(socket);
    auto [ec] = co_await socket->ws.async_accept(request, as_result);
    if (ec) {
        state->sockets.remove(socket);
        co_return;
    }
    state->record([&] { ++state->open_sockets; });
    asio::co_spawn(state->io, write_socket(socket), asio::detached);
    co_await read_socket(state, socket);
}

asio::awaitable<void> serve(StatePtr state, tcp::socket connection) {
    beast::tcp_stream stream(std::move(connection));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    {
        Listed listed(state->connections, stream);
        auto [ec, n] = co_await http::async_read(stream, buffer, request, as_result);
        if (ec) co_return;
        state->record([&] {
            state->requests.push_back({std::string(request.method_string()), std::string(request.target()),
                                       request.find(http::field::authorization) != request.end()});
        });
        if (request.target() != "/timerws" || !websocket::is_upgrade(request)) {
            co_await answer(stream, state->answer_for(request));
            co_return;
        }
        if (auto refusal = state->refusal_for(request)) {
            co_await answer(stream, *refusal);
            co_return;
        }
    }
    co_await accept_socket(state, std::move(stream), std::move(request));
}

asio::awaitable<void> accept_loop(StatePtr state) {
    while (true) {
        auto [ec, connection] = co_await state->acceptor.async_accept(as_result);
        if (ec) co_return;
        asio::co_spawn(state->io, serve(state, std::move(not_inherited(connection))), asio::detached);
    }
}

// Queues the messages that are due at `per_second` on every open socket until `total` are out.
asio::awaitable<void> flood_sockets(StatePtr state, double per_second, std::size_t total,
                                    std::function<std::string(std::size_t)> message) {
    asio::steady_timer pace(state->io);
    auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < total) {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        auto due = std::min(total, static_cast<std::size_t>(per_second * elapsed.count()) + 1);
        for (; sent < due; ++sent) {
            auto text = message(sent);
            for (auto& socket : state->sockets) socket->send({Outgoing::Kind::text, text});
        }
        state->record([&] { state->flooded = sent; });
        pace.expires_after(std::chrono::milliseconds(2));
        co_await pace.async_wait(as_result);
    }
}

// Runs `action` on the station's loop, after everything asked for before it.
template <typename Action>
void on_loop(const StatePtr& state, Action action) {
    asio::post(state->io, [state, action = std::move(action)]() mutable { action(*state); });
}

}  // namespace

FakeStation::FakeStation(asio::io_context& io, const std::string& address, unsigned short port)
    : state_(std::make_shared<State>(io, address, port)) {
    asio::co_spawn(io, accept_loop(state_), asio::detached);
}

FakeStation::FakeStation(const std::string& address, unsigned short port)
    : own_io_(std::make_unique<asio::io_context>()), state_(std::make_shared<State>(*own_io_, address, port)) {
    asio::co_spawn(*own_io_, accept_loop(state_), asio::detached);
    thread_ = std::thread([io = own_io_.get()] { io->run(); });
}

FakeStation::~FakeStation() {
    if (own_io_) {
        own_io_->stop();
        thread_.join();
    }
    // The loop is not running now: cut everything from here.
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    state_->cut_connections();
}

void FakeStation::script(const std::function<void(FakeScript&)>& change) {
    state_->record([&] { change(state_->script); });
}

std::string FakeStation::base() const {
    return state_->base;
}

unsigned short FakeStation::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string FakeStation::authorization() const {
    return state_->locked([&] { return state_->authorization_locked(); });
}

void FakeStation::push(std::string text) {
    on_loop(state_, [text = std::move(text)](State& state) {
        for (auto& socket : state.sockets) socket->send({Outgoing::Kind::text, text});
    });
}

void FakeStation::push_binary(std::string data) {
    on_loop(state_, [data = std::move(data)](State& state) {
        for (auto& socket : state.sockets) socket->send({Outgoing::Kind::binary, data});
    });
}

void FakeStation::close_sockets() {
    on_loop(state_, [](State& state) {
        for (auto& socket : state.sockets) socket->send({Outgoing::Kind::close, {}});
    });
}

void FakeStation::go_deaf() {
    on_loop(state_, [](State& state) {
        for (auto& socket : state.sockets) socket->fall_silent();
    });
}

void FakeStation::stall_mid_frame() {
    on_loop(state_, [](State& state) {
        for (auto& socket : state.sockets) socket->send({Outgoing::Kind::stall, {}});
    });
}

void FakeStation::restart(const std::function<void(FakeScript&)>& change) {
    on_loop(state_, [change](State& state) {
        state.cut_connections();
        state.record([&] { change(state.script); });
    });
}

void FakeStation::flood(int per_second, std::chrono::milliseconds length,
                        std::function<std::string(std::size_t)> message) {
    auto total = static_cast<std::size_t>(per_second) * static_cast<std::size_t>(length.count()) / 1000;
    state_->record([&] { state_->flooded = 0; });
    asio::co_spawn(state_->io, flood_sockets(state_, per_second, total, std::move(message)), asio::detached);
}

std::size_t FakeStation::flooded() const {
    return state_->locked([&] { return state_->flooded; });
}

std::size_t FakeStation::open_sockets() const {
    return state_->locked([&] { return state_->open_sockets; });
}

std::vector<SeenRequest> FakeStation::requests() const {
    return state_->locked([&] { return state_->requests; });
}

std::vector<std::string> FakeStation::frames() const {
    return state_->locked([&] { return state_->frames; });
}

std::size_t FakeStation::pings() const {
    return state_->locked([&] { return state_->pings; });
}

bool FakeStation::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    if (!own_io_) return run_until(state_->io, condition, limit);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    while (true) {
        auto seen = state_->changes;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->changes != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

}  // namespace pistavolo::testing
