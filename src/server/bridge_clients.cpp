// Live clients: admission, the status message and its fanout, the receive loop, and ending a spectator session.
#include "server/bridge.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo {

namespace json = boost::json;

namespace {

const WebSocketSettings client_settings{};  // 1024-byte messages, 2 s sends and closes, 15 s heartbeat

}  // namespace

json::object Bridge::status() const {
    bool connected = link == "connected";
    bool live = connected && clock_->now() - last_snapshot <= 2.0;
    json::object message;
    message["type"] = "state";
    message["link"] = live ? "connected" : connected ? "stale" : link;
    if (live) {
        message["state"] = snapshot;
    } else {
        message["state"] = nullptr;
    }
    message["clients"] = peers.size();
    message["limit"] = max_clients;
    message["station"] = info;
    message["operator_connected"] = operator_peer != nullptr;
    return message;
}

void Bridge::broadcast() {
    auto message = OutgoingMessage::from(status());
    auto recipients = peers;
    for (const auto& peer : recipients) peer->enqueue(message);
}

asio::awaitable<Response> Bridge::websocket(Request& request) {
    std::shared_ptr<Peer> peer;
    {
        auto admission = co_await admission_lock.lock();
        auto role = authorize(request);
        if (role == "operator" && operator_peer) throw HttpError(409, "One operator window only");
        auto everyone = static_cast<int>(peers.size());
        auto viewers = static_cast<int>(
            std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->role == "viewer"; }));
        if (everyone >= max_clients || (role == "viewer" && viewers >= max_clients - 1)) {
            throw HttpError(503, "Client limit reached; operator reserved");
        }
        auto connection = co_await request.accept_websocket(client_settings);
        peer = std::make_shared<Peer>(std::move(connection), role, executor());
        peers.insert(peer);
        if (role == "operator") operator_peer = peer;
    }

    auto sender = Task::spawn(executor(), [peer] { return peer->send(); });
    peer->enqueue(hello(peer->role));
    broadcast();

    try {
        for (;;) {
            auto message = co_await peer->ws().receive();
            if (!message) break;
            if (!message->text) {
                co_await peer->close(1008, "Text JSON required");
                break;
            }
            if (peer->role != "operator") {
                co_await peer->close(1008, "Read only");
                break;
            }
            boost::system::error_code parse_error;
            auto value = json::parse(message->data, parse_error);
            if (parse_error) {
                co_await peer->close(1008, "Invalid command");
                break;
            }
            co_await command(*peer, value);
        }
    } catch (...) {
        report_failure("client connection", std::current_exception());
        peer->ws().abort();
    }

    sender.cancel();
    co_await sender.wait();
    peers.erase(peer);
    if (operator_peer == peer) operator_peer.reset();
    broadcast();

    Response done;
    done.upgraded = true;
    co_return done;
}

asio::awaitable<void> Bridge::revoke_viewers() {
    auto admission = co_await admission_lock.lock();
    draw_viewer_token();
    std::vector<Task> closes;
    auto everyone = peers;
    for (const auto& peer : everyone) {
        if (peer->role != "viewer") continue;
        closes.push_back(Task::spawn(executor(), [peer] { return peer->close(1008, "Session revoked"); }));
    }
    for (auto& close : closes) co_await close.wait();
    if (operator_peer) operator_peer->enqueue(hello("operator"));
    broadcast();
}

asio::awaitable<Response> Bridge::rotate(Request& request) {
    management(request);
    co_await revoke_viewers();
    co_return Response::json(R"({"rotated":true})");
}

}  // namespace pistavolo
