// Live clients: admission, the status message and its fanout, the receive loop, and ending a spectator session.
#include "server/bridge.h"
#include "server/websocket_frames.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo {

namespace json = boost::json;

namespace {

// 1024-byte messages, 2 s sends and closes, 15 s heartbeat. A small kernel send buffer: what a slow reader has
// not taken stays in its newest-only queue, where a newer status replaces it, instead of megabytes of old
// statuses in the kernel; a reader too slow even for that meets the send limit.
WebSocketSettings make_client_settings() {
    WebSocketSettings settings;
    settings.send_buffer = 8192;
    return settings;
}
const WebSocketSettings client_settings = make_client_settings();

}  // namespace

json::object Bridge::status(json::storage_ptr storage) const {
    bool connected = link == "connected";
    bool live = connected && clock_->now() - last_snapshot <= 2.0;
    json::object message(7, std::move(storage));
    message["type"] = "state";
    message["link"] = live ? "connected" : connected ? "stale" : link;
    if (live) {
        message["state"] = snapshot.object();
    } else {
        message["state"] = nullptr;
    }
    message["clients"] = peers.size();
    message["limit"] = max_clients;
    message["station"] = info.object();
    message["operator_connected"] = operator_peer != nullptr;
    return message;
}

// The same text as status() serialised, joined from the members' texts kept with the snapshot and the device
// information: nothing is copied, and only what changed since the last status was written again.
std::string Bridge::status_text() const {
    std::string text;
    append_status(text);
    return text;
}

void Bridge::append_status(std::string& text) const {
    bool connected = link == "connected";
    bool live = connected && clock_->now() - last_snapshot <= 2.0;
    constexpr std::size_t fixed_part = 160;  // the names, the link, the counts: the longest
    text.reserve(text.size() + fixed_part + (live ? snapshot.json_size() : 0) + info.json_size());
    text += R"({"type":"state","link":")";
    text += live ? "connected" : connected ? "stale" : link;
    text += R"(","state":)";
    if (live) {
        snapshot.append_json(text);
    } else {
        text += "null";
    }
    text += R"(,"clients":)";
    text += std::to_string(peers.size());
    text += R"(,"limit":)";
    text += std::to_string(max_clients);
    text += R"(,"station":)";
    info.append_json(text);
    text += R"(,"operator_connected":)";
    text += operator_peer ? "true}" : "false}";
}

void Bridge::broadcast() {
    unpublished_states_ = 0;
    std::string frame(frame_header_room, '\0');
    append_status(frame);
    const auto message = OutgoingMessage::framed(std::move(frame), true);
    // Queuing and writing never wait nor change the set of clients (a slow client's close is a task of its own).
    for (const auto& peer : peers) peer->enqueue(message);
}

asio::awaitable<Response> Bridge::websocket(Request& request) {
    std::shared_ptr<Peer> peer;
    {
        auto admission = co_await admission_lock.lock();
        // The clean-up closes every client once; one admitted after it would keep the bridge alive.
        if (shutting_down) throw HttpError(503);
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
