// The command relay: one operator command at a time to the Station, each with exactly one outcome.
#include "server/bridge.h"

#include "server/command.h"
#include "server/station_client.h"

namespace pistavolo {

namespace json = boost::json;

namespace {

const char* const invalid_command = "Invalid or repeated command; never replay";
const char* const send_lost = "Connection lost during send; outcome unknown. Consult state, do not replay.";
const char* const no_acknowledgement = "No Station ACK; outcome unknown. Consult state, do not replay.";
constexpr double command_spacing = 0.2;
constexpr double acknowledgement_limit = 3.0;
constexpr auto send_limit = std::chrono::milliseconds(2000);

// JSON numbers compared by value (1.0 equals 1); anything that is not a number never matches.
bool number_equals(const json::value& value, std::uint64_t expected) {
    if (value.is_int64()) return value.get_int64() >= 0 && static_cast<std::uint64_t>(value.get_int64()) == expected;
    if (value.is_uint64()) return value.get_uint64() == expected;
    if (value.is_double()) return value.get_double() == static_cast<double>(expected);
    return false;
}

std::uint64_t integer_value(const json::value& value) {
    return value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
}

json::object outcome(const char* type, const json::value& id, const char* field, json::value detail) {
    json::object message;
    message["type"] = type;
    message["id"] = id;
    message[field] = std::move(detail);
    return message;
}

}  // namespace

asio::awaitable<void> Bridge::command(Peer& peer, const json::value& message) {
    json::value id = nullptr;
    json::value order = nullptr;
    if (const auto* envelope = message.if_object()) {
        if (auto found = envelope->if_contains("id")) id = *found;
        if (auto found = envelope->if_contains("command")) order = *found;
    }
    auto reject = [&](const char* error) { peer.enqueue(outcome("rejected", id, "error", error)); };

    if (!is_json_integer_in(id, 1, 4294967295LL) || integer_value(id) <= peer.last_id || !validate_command(order)) {
        reject(invalid_command);
        co_return;
    }
    peer.last_id = integer_value(id);

    double now = clock_->now();
    if (now - peer.last_command < command_spacing) {
        reject("Command rate limit");
        co_return;
    }
    if (pending) {
        reject("Wait for Station acknowledgement");
        co_return;
    }
    const auto* protocol = snapshot.object().if_contains("command_protocol");
    const auto* control = snapshot.object().if_contains("control_role");
    bool ready = status().at("link") == "connected" && protocol && number_equals(*protocol, 1) && control &&
                 control->is_string() && control->get_string() == "operator" && upstream && upstream->is_open();
    if (!ready) {
        reject("Station not ready");
        co_return;
    }

    peer.last_command = now;
    ++sequence;
    pending = PendingCommand{sequence, id, peer.shared_from_this(), now};
    auto socket = upstream;
    bool sent = co_await socket->send_text(command_frame(sequence, order.get_object()), send_limit);
    if (!sent) {
        unknown(send_lost);
        co_await socket->close();
    }
}

void Bridge::unknown(const std::string& reason) {
    if (!pending) return;
    auto resolved = std::move(*pending);
    pending.reset();
    resolved.peer->enqueue(outcome("unknown", resolved.operator_id, "error", json::string(reason)));
}

void Bridge::acknowledge(const json::object& message) {
    if (!pending || !number_equals(message.at("command_ack"), pending->number)) return;
    auto resolved = std::move(*pending);
    pending.reset();
    resolved.peer->enqueue(outcome("ack", resolved.operator_id, "station_ack", message));
}

asio::awaitable<void> Bridge::check_acknowledgement_timeout() {
    if (!pending || clock_->now() - pending->sent_at <= acknowledgement_limit) co_return;
    unknown(no_acknowledgement);
    if (auto socket = upstream) co_await socket->close();
}

}  // namespace pistavolo
