#pragma once
// One connected browser client: its WebSocket, its role and a small queue in which only the newest status
// message survives.
#include "server/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace pistavolo {

// A message serialised and framed once, and shared by every queue it is put on and every connection it is
// written to.
struct OutgoingMessage {
    std::shared_ptr<const std::string> frame;  // one WebSocket text frame holding the JSON text
    std::size_t header = 0;                    // bytes of the frame before the text
    bool is_state = false;

    std::string_view text() const { return std::string_view(*frame).substr(header); }

    static OutgoingMessage from(const boost::json::object& message);
    static OutgoingMessage from_text(std::string_view text, bool is_state);
    // From a text written after frame_header_room bytes of room, framed where it stands.
    static OutgoingMessage framed(std::string room_then_text, bool is_state);
};

class Peer : public std::enable_shared_from_this<Peer> {
public:
    static constexpr std::size_t capacity = 4;

    Peer(std::unique_ptr<WebSocket> ws, std::string role, asio::any_io_executor executor);
    ~Peer();

    // Never waits. A client that takes a message at once gets it written straight away; otherwise it waits in a
    // small queue, where a new status message replaces a queued one; a full queue, like a message that misses the
    // send limit, starts the slow-client close as a task of its own.
    void enqueue(const OutgoingMessage& message);
    void enqueue(const boost::json::object& message) { enqueue(OutgoingMessage::from(message)); }
    // Waits (at most `limit` seconds) until everything queued has been written.
    asio::awaitable<void> flush(double limit = 2.0);
    // Closes the connection; the first close decides the code and reason.
    asio::awaitable<void> close(std::uint16_t code, std::string reason);

    WebSocket& ws() { return *ws_; }
    const std::deque<OutgoingMessage>& queue() const { return queue_; }

    const std::string role;
    std::uint64_t last_id = 0;
    double last_command = 0.0;

private:
    void write_queued();
    // The slow-client close, as a task of its own; started once.
    void close_slow_client();

    std::unique_ptr<WebSocket> ws_;
    asio::any_io_executor executor_;
    std::deque<OutgoingMessage> queue_;  // what waits behind the message being written
    bool slow_close_started_ = false;
};

}  // namespace pistavolo
