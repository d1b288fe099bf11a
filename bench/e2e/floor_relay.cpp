// The cheapest correct relay we know how to write, as the floor for the bridge's cost per message: one thread,
// Beast for the WebSocket handshakes, then each Station message read once, wrapped in a status of the bridge's
// shape, framed once into one buffer and written to every client with a non-blocking send. A client that cannot
// take a frame at once keeps its rest and only the newest frame after it, and is dropped when the rest has
// waited 2 s: the same limits that matter on the bridge's path (8 KiB kernel send buffer, no Nagle delay).
// Clients are read only to notice that they went away.
//   floor_relay PORT STATION_ADDRESS STATION_PORT    (the Station's Authorization header in
//                                                     PISTAVOLO_FLOOR_AUTHORIZATION)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto send_limit = std::chrono::seconds(2);

using Frame = std::shared_ptr<const std::string>;

// One unmasked text frame holding `payload`.
Frame text_frame(std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame += static_cast<char>(0x81);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame.append(payload);
    return std::make_shared<const std::string>(std::move(frame));
}

struct Client {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    Frame sending;       // the frame partly written, or null
    std::size_t offset = 0;
    Frame next;          // the newest frame waiting behind it
    Clock::time_point waiting_since;
    bool waiting = false;  // for the socket to take more
    bool gone = false;
};

class FloorRelay {
public:
    FloorRelay(asio::io_context& io, unsigned short port) : io_(io), acceptor_(io, tcp::endpoint(tcp::v4(), port)) {}

    asio::awaitable<void> accept_clients() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(nothrow);
            if (error) co_return;
            asio::co_spawn(io_, admit(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> relay(tcp::endpoint station, std::string authorization) {
        websocket::stream<tcp::socket> ws(io_);
        co_await ws.next_layer().async_connect(station, asio::use_awaitable);
        ws.next_layer().set_option(tcp::no_delay(true));
        const std::string origin = "http://" + station.address().to_string() + ":" + std::to_string(station.port());
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
            request.set(beast::http::field::authorization, authorization);
            request.set(beast::http::field::origin, origin);
        }));
        ws.read_message_max(32768);
        co_await ws.async_handshake(origin.substr(7), "/timerws", asio::use_awaitable);
        beast::flat_buffer buffer;
        std::string status;
        for (;;) {
            auto [error, size] = co_await ws.async_read(buffer, nothrow);
            if (error) break;
            const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            status.assign(R"({"type":"state","link":"connected","state":)");
            status.append(text);
            status.append(R"(,"clients":)").append(std::to_string(clients_.size()));
            status.append(R"(,"limit":10,"station":{"role":"Station","hardware":"K310","firmware":"2.4.1",)"
                          R"("device_id":"K310-0042","boot_id":17},"operator_connected":true})");
            buffer.consume(buffer.size());
            const auto frame = text_frame(status);
            for (auto it = clients_.begin(); it != clients_.end();) {
                if ((*it)->gone) {
                    it = clients_.erase(it);
                } else {
                    deliver(*it++, frame);
                }
            }
        }
        std::exit(0);  // the Station went away: the run is over
    }

    // Drops every client whose frame has waited longer than the send limit.
    asio::awaitable<void> watch() {
        asio::steady_timer tick(io_);
        for (;;) {
            tick.expires_after(std::chrono::milliseconds(500));
            co_await tick.async_wait(nothrow);
            const auto now = Clock::now();
            for (const auto& client : clients_) {
                if (client->waiting && now - client->waiting_since > send_limit) drop(client);
            }
        }
    }

private:
    asio::awaitable<void> admit(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [error] = co_await ws.async_accept(nothrow);
        if (error) co_return;
        auto client = std::make_shared<Client>(std::move(ws.next_layer()));
        boost::system::error_code ignored;
        client->socket.set_option(tcp::no_delay(true), ignored);
        client->socket.set_option(asio::socket_base::send_buffer_size(8192), ignored);
        client->socket.native_non_blocking(true, ignored);
        clients_.push_back(client);
        deliver(client, text_frame(R"({"type":"hello"})"));
        // Read only to notice the end; a client sends nothing else.
        std::array<char, 256> discard;
        for (;;) {
            auto [read_error, size] = co_await client->socket.async_read_some(asio::buffer(discard), nothrow);
            if (read_error) break;
        }
        drop(client);
    }

    void deliver(const std::shared_ptr<Client>& client, const Frame& frame) {
        if (client->gone) return;
        if (client->sending) {
            client->next = frame;  // only the newest waits
            return;
        }
        client->sending = frame;
        client->offset = 0;
        write(client);
    }

    // Writes as much as the socket takes now; waits for room only when it takes less than everything.
    void write(const std::shared_ptr<Client>& client) {
        while (client->sending) {
            const auto& frame = *client->sending;
            const auto sent = ::send(client->socket.native_handle(), frame.data() + client->offset,
                                     frame.size() - client->offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return drop(client);
                break;
            }
            client->offset += static_cast<std::size_t>(sent);
            if (client->offset < frame.size()) break;
            client->sending = std::move(client->next);
            client->offset = 0;
            client->waiting = false;
        }
        if (!client->sending || client->waiting) return;
        client->waiting = true;
        client->waiting_since = Clock::now();
        client->socket.async_wait(tcp::socket::wait_write, [this, client](boost::system::error_code error) {
            client->waiting = false;
            if (error) return drop(client);
            write(client);
        });
    }

    void drop(const std::shared_ptr<Client>& client) {
        if (client->gone) return;
        client->gone = true;
        boost::system::error_code ignored;
        client->socket.close(ignored);  // the relay's loop takes it off the list
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::list<std::shared_ptr<Client>> clients_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor_relay PORT STATION_ADDRESS STATION_PORT\n");
        return 2;
    }
    const char* authorization = std::getenv("PISTAVOLO_FLOOR_AUTHORIZATION");
    asio::io_context io(1);
    FloorRelay relay(io, static_cast<unsigned short>(std::atoi(argv[1])));
    const tcp::endpoint station(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::atoi(argv[3])));
    asio::co_spawn(io, relay.accept_clients(), asio::detached);
    asio::co_spawn(io, relay.watch(), asio::detached);
    asio::co_spawn(io, relay.relay(station, authorization ? authorization : ""), [](std::exception_ptr error) {
        if (error) std::exit(1);
    });
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    std::cout << "Press Ctrl+C to stop." << std::endl;
    io.run();
}
