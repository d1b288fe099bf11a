#include "server/peer.h"

#include "server/browser_json.h"
#include "server/websocket_frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pistavolo {

namespace json = boost::json;

namespace {
constexpr std::uint16_t slow_client_code = 1013;
const char* const slow_client_reason = "Slow client: reconnect";
}  // namespace

OutgoingMessage OutgoingMessage::from(const json::object& message) {
    auto type = message.if_contains("type");
    bool is_state = type && type->is_string() && type->get_string() == "state";
    std::string frame(frame_header_room, '\0');
    append_browser_json(message, frame);
    return framed(std::move(frame), is_state);
}

OutgoingMessage OutgoingMessage::from_text(std::string_view text, bool is_state) {
    auto frame = std::make_shared<const std::string>(websocket_text_frame(text));
    return {frame, frame->size() - text.size(), is_state};
}

OutgoingMessage OutgoingMessage::framed(std::string room_then_text, bool is_state) {
    const auto header = frame_in_place(room_then_text);
    return {std::make_shared<const std::string>(std::move(room_then_text)), header, is_state};
}

Peer::Peer(std::unique_ptr<WebSocket> ws, std::string role, asio::any_io_executor executor)
    : role(std::move(role)), ws_(std::move(ws)), executor_(std::move(executor)) {
    // The connection is this peer's own and lets go of the callback when it is destroyed.
    ws_->on_written([this] { write_queued(); });
    ws_->on_overdue([this] { close_slow_client(); });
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
    if (queue_.size() >= capacity) return close_slow_client();
    queue_.push_back(message);
}

void Peer::close_slow_client() {
    if (slow_close_started_) return;
    slow_close_started_ = true;
    asio::co_spawn(
        executor_,
        [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->close(slow_client_code, slow_client_reason); },
        asio::detached);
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
