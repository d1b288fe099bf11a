#pragma once
// One connected browser client: its WebSocket, its role and a small queue in which only the newest status
// message survives.
#include "server/http_types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace pistavolo {

// A message serialised once and shared by every queue it is put on.
struct OutgoingMessage {
    std::shared_ptr<const std::string> text;
    bool is_state = false;

    static OutgoingMessage from(const boost::json::object& message);
};

class Peer : public std::enable_shared_from_this<Peer> {
public:
    static constexpr std::size_t capacity = 4;

    Peer(std::unique_ptr<WebSocket> ws, std::string role, asio::any_io_executor executor);
    ~Peer();

    // Queues a message and never waits. A new status message replaces a queued one; a full queue starts the
    // slow-client close as a task of its own.
    void enqueue(OutgoingMessage message);
    void enqueue(const boost::json::object& message) { enqueue(OutgoingMessage::from(message)); }
    // The sender: sends queued messages one at a time until the connection fails or is closed.
    asio::awaitable<void> send();
    // Waits (at most `limit` seconds) until everything queued has been handed to the connection.
    asio::awaitable<void> flush(double limit = 2.0);
    // Closes the connection; the first close decides the code and reason.
    asio::awaitable<void> close(std::uint16_t code, std::string reason);

    WebSocket& ws() { return *ws_; }
    const std::deque<OutgoingMessage>& queue() const { return queue_; }

    const std::string role;
    std::uint64_t last_id = 0;
    double last_command = 0.0;

private:
    std::unique_ptr<WebSocket> ws_;
    asio::any_io_executor executor_;
    std::deque<OutgoingMessage> queue_;
    asio::steady_timer wake_;
    bool overflowed_ = false;
    bool sending_ = false;
    bool sender_ended_ = false;
};

}  // namespace pistavolo
