#include "server/peer.h"

#include "server/websocket_frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <cmath>

namespace pistavolo {

namespace json = boost::json;

namespace {
constexpr std::uint16_t slow_client_code = 1013;
const char* const slow_client_reason = "Slow client: reconnect";

// Boost.JSON reads a number beyond a double's range, such as 1e400 from the Station, as infinity, and a zero
// with a huge exponent, such as 0e400, as NaN; it would write them back as "Infinity" and "NaN", which no
// browser's JSON reader takes. Written as 1e999 and 0.0 they stay JSON with the values that were sent.
bool holds_non_finite(const json::object& object);

bool holds_non_finite(const json::value& value) {
    if (value.is_double()) return !std::isfinite(value.get_double());
    if (const auto* object = value.if_object()) return holds_non_finite(*object);
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array) {
            if (holds_non_finite(element)) return true;
        }
    }
    return false;
}

bool holds_non_finite(const json::object& object) {
    for (const auto& member : object) {
        if (holds_non_finite(member.value())) return true;
    }
    return false;
}

void write_finite_json(const json::object& object, std::string& out);

void write_finite_json(const json::value& value, std::string& out) {
    if (const auto* object = value.if_object()) {
        write_finite_json(*object, out);
    } else if (const auto* array = value.if_array()) {
        out += '[';
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out += ',';
            write_finite_json((*array)[i], out);
        }
        out += ']';
    } else if (value.is_double() && !std::isfinite(value.get_double())) {
        out += std::isnan(value.get_double()) ? "0.0" : value.get_double() > 0 ? "1e999" : "-1e999";
    } else {
        out += json::serialize(value);
    }
}

void write_finite_json(const json::object& object, std::string& out) {
    out += '{';
    for (const auto& member : object) {
        if (&member != object.begin()) out += ',';
        out += json::serialize(member.key());
        out += ':';
        write_finite_json(member.value(), out);
    }
    out += '}';
}

}  // namespace

void append_browser_json(const json::object& object, std::string& out) {
    if (holds_non_finite(object)) return write_finite_json(object, out);
    json::serializer writer;
    writer.reset(&object);
    char piece[1024];
    while (!writer.done()) out.append(writer.read(piece));
}

OutgoingMessage OutgoingMessage::from(const json::object& message) {
    auto type = message.if_contains("type");
    bool is_state = type && type->is_string() && type->get_string() == "state";
    std::string text;
    append_browser_json(message, text);
    return from_text(text, is_state);
}

OutgoingMessage OutgoingMessage::from_text(std::string_view text, bool is_state) {
    auto frame = std::make_shared<const std::string>(websocket_text_frame(text));
    return {frame, frame->size() - text.size(), is_state};
}

Peer::Peer(std::unique_ptr<WebSocket> ws, std::string role, asio::any_io_executor executor)
    : role(std::move(role)), ws_(std::move(ws)), executor_(std::move(executor)) {
    // The connection is this peer's own and lets go of the callback when it is destroyed.
    ws_->on_written([this] { write_queued(); });
}

Peer::~Peer() = default;

void Peer::enqueue(const OutgoingMessage& message) {
    if (queue_.empty() && !ws_->writing()) {
        ws_->write(message.frame);
        return;
    }
    if (message.is_state) {
        std::erase_if(queue_, [](const OutgoingMessage& queued) { return queued.is_state; });
    }
    if (queue_.size() >= capacity) {
        if (!overflowed_) {
            overflowed_ = true;
            asio::co_spawn(
                executor_,
                [self = shared_from_this()]() -> asio::awaitable<void> {
                    co_await self->close(slow_client_code, slow_client_reason);
                },
                asio::detached);
        }
        return;
    }
    queue_.push_back(message);
}

void Peer::write_queued() {
    while (!queue_.empty() && !ws_->writing()) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        if (!ws_->write(std::move(next.frame))) {
            // The connection has ended: nothing queued will ever be written.
            queue_.clear();
            return;
        }
    }
}

asio::awaitable<void> Peer::flush(double limit) {
    asio::steady_timer pause(executor_);
    for (double waited = 0; waited < limit && (ws_->writing() || !queue_.empty()); waited += 0.01) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> Peer::close(std::uint16_t code, std::string reason) {
    co_await ws_->close(code, std::move(reason));
}

}  // namespace pistavolo
