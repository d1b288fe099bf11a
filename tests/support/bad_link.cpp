#include "support/bad_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <list>
#include <random>
#include <vector>

namespace pistavolo::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t segment_size = 1400;
// Bytes a direction holds before it stops reading, so that a link that stands still soon stalls its sender as
// an unacknowledged TCP window does: what the delay keeps in flight, and a quarter of a second of a capped line
// (an access point's queue).
std::size_t window_for(const LinkConditions& conditions) {
    constexpr std::size_t least = 8 * 1024, most = 64 * 1024;
    const double per_second = conditions.rate > 0 ? conditions.rate : 1e6;
    return std::clamp(static_cast<std::size_t>(per_second * (conditions.delay + 0.25)), least, most);
}
// The relay's own socket buffers are kept small for the same reason.
constexpr int socket_buffer = 4 * 1024;
constexpr auto black_hole_poll = std::chrono::milliseconds(20);

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

struct Segment {
    Clock::time_point due;
    std::string bytes;  // empty: the sender has shut its side
};

struct Connection {
    Connection(tcp::socket near_end, asio::any_io_executor executor, std::atomic<std::size_t>& open)
        : client(std::move(near_end)), server(executor), open(open) {}
    tcp::socket client;
    tcp::socket server;
    std::atomic<std::size_t>& open;
    bool counted = false;  // connected at both ends and counted open
    int ended = 0;         // directions whose end has been passed on
    bool closed = false;
    void close() {
        if (closed) return;
        closed = true;
        if (counted) --open;
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }
};

// One direction of a connection: a reader that stamps each segment with the time it may arrive, and a writer
// that hands it on then, in order.
// Wakes the other side of a direction when one side ends, whichever way it ends.
struct WakeOnExit {
    asio::steady_timer& timer;
    ~WakeOnExit() { timer.cancel(); }
};

struct Direction {
    Direction(tcp::socket& from, tcp::socket& to, asio::any_io_executor executor)
        : from(from), to(to), arrived(executor, Clock::time_point::max()), drained(executor, Clock::time_point::max()) {}
    tcp::socket& from;
    tcp::socket& to;
    std::deque<Segment> queue;
    std::size_t queued = 0;
    asio::steady_timer arrived;  // cancelled when a segment is queued
    asio::steady_timer drained;  // cancelled when a segment has been written
};

}  // namespace

struct BadLink::Shared {
    explicit Shared(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    tcp::endpoint target;
    std::list<std::weak_ptr<Connection>> connections;
    std::mt19937 random{20240611};  // the same losses on every run

    LinkConditions conditions() {
        std::lock_guard lock(mutex);
        return conditions_;
    }
    void set(const LinkConditions& conditions) {
        std::lock_guard lock(mutex);
        conditions_ = conditions;
    }

private:
    std::mutex mutex;
    LinkConditions conditions_;
};

namespace {

asio::awaitable<void> read_side(std::shared_ptr<Connection> connection, std::shared_ptr<Direction> direction,
                                std::shared_ptr<BadLink::Shared> shared) {
    WakeOnExit wake{direction->arrived};
    std::vector<char> buffer(segment_size);
    for (;;) {
        while (direction->queued >= window_for(shared->conditions()) && !connection->closed) {
            direction->drained.expires_at(Clock::time_point::max());
            co_await direction->drained.async_wait(nothrow);
        }
        if (connection->closed) co_return;
        auto [error, size] = co_await direction->from.async_read_some(asio::buffer(buffer), nothrow);
        if (error && error != asio::error::eof) {
            connection->close();
            co_return;
        }
        const auto due = Clock::now() + seconds(shared->conditions().delay);
        direction->queue.push_back({due, error ? std::string() : std::string(buffer.data(), size)});
        direction->queued += size;
        direction->arrived.cancel();
        if (error) co_return;  // the end of the stream is passed on in its turn
    }
}

asio::awaitable<void> write_side(std::shared_ptr<Connection> connection, std::shared_ptr<Direction> direction,
                                 std::shared_ptr<BadLink::Shared> shared) {
    WakeOnExit wake{direction->drained};
    asio::steady_timer wait(direction->to.get_executor());
    auto line_free = Clock::now();  // when the capped line has sent what went before
    for (;;) {
        while (direction->queue.empty() && !connection->closed) {
            direction->arrived.expires_at(Clock::time_point::max());
            co_await direction->arrived.async_wait(nothrow);
        }
        if (connection->closed) co_return;
        auto conditions = shared->conditions();
        auto at = direction->queue.front().due;
        if (conditions.rate > 0) at = std::max(at, line_free);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        if (conditions.loss > 0 && chance(shared->random) < conditions.loss) at += seconds(conditions.resend);
        wait.expires_at(at);
        co_await wait.async_wait(nothrow);
        while (shared->conditions().black_hole && !connection->closed) {
            wait.expires_after(black_hole_poll);
            co_await wait.async_wait(nothrow);
        }
        if (connection->closed) co_return;
        auto segment = std::move(direction->queue.front());
        direction->queue.pop_front();
        if (segment.bytes.empty()) {
            boost::system::error_code ignored;
            direction->to.shutdown(tcp::socket::shutdown_send, ignored);
            if (++connection->ended == 2) connection->close();
            co_return;
        }
        auto [error, written] = co_await asio::async_write(direction->to, asio::buffer(segment.bytes), nothrow);
        if (error) {
            connection->close();
            co_return;
        }
        const auto sent = Clock::now();
        if (conditions.rate > 0) {
            line_free = std::max(line_free, sent) + seconds(static_cast<double>(written) / conditions.rate);
        }
        direction->queued -= written;
        direction->drained.cancel();
    }
}

void small_buffers(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(socket_buffer), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> relay(tcp::socket client, std::shared_ptr<BadLink::Shared> shared,
                            std::atomic<std::size_t>& open) {
    auto executor = client.get_executor();
    auto connection = std::make_shared<Connection>(std::move(client), executor, open);
    shared->connections.push_back(connection);
    small_buffers(connection->client);
    boost::system::error_code error;
    connection->server.open(shared->target.protocol(), error);
    if (!error) small_buffers(connection->server);
    if (!error) std::tie(error) = co_await connection->server.async_connect(shared->target, nothrow);
    if (error) {
        connection->close();
        co_return;
    }
    connection->counted = true;
    ++open;
    auto up = std::make_shared<Direction>(connection->client, connection->server, executor);
    auto down = std::make_shared<Direction>(connection->server, connection->client, executor);
    for (const auto& direction : {up, down}) {
        asio::co_spawn(executor, read_side(connection, direction, shared), asio::detached);
        asio::co_spawn(executor, write_side(connection, direction, shared), asio::detached);
    }
}

}  // namespace

BadLink::BadLink(const std::string& listen_address, unsigned short listen_port, const std::string& target_address,
                 unsigned short target_port, LinkConditions conditions)
    : shared_(std::make_shared<Shared>(io_)) {
    shared_->set(conditions);
    shared_->target = tcp::endpoint(asio::ip::make_address(target_address), target_port);
    tcp::endpoint endpoint(asio::ip::make_address(listen_address), listen_port);
    auto& acceptor = shared_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(
        io_,
        [shared = shared_, &open = open_]() -> asio::awaitable<void> {
            for (;;) {
                auto [error, client] = co_await shared->acceptor.async_accept(nothrow);
                if (error) co_return;
                asio::co_spawn(shared->acceptor.get_executor(), relay(std::move(client), shared, open),
                               asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

BadLink::~BadLink() {
    std::promise<void> closed;
    asio::post(io_, [&] {
        boost::system::error_code ignored;
        shared_->acceptor.close(ignored);
        for (auto& weak : shared_->connections) {
            if (auto connection = weak.lock()) connection->close();
        }
        closed.set_value();
    });
    closed.get_future().wait();
    io_.stop();
    thread_.join();
}

void BadLink::set(const LinkConditions& conditions) { shared_->set(conditions); }

}  // namespace pistavolo::testing
