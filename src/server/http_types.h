#pragma once
// What handlers see of HTTP and WebSocket: plain requests, responses, errors and a message-level WebSocket.
// The HTTP front fills these in; nothing here depends on Beast.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pistavolo {

namespace asio = boost::asio;

// An HTTP refusal: plain-text body, never the security headers. Without a text of its own the body is
// "<status>: <reason phrase>".
class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status, std::string text = {});
    int status() const { return status_; }

private:
    int status_;
};

std::string reason_phrase(int status);

struct WebSocketMessage {
    bool text = true;
    std::string data;
};

// One accepted WebSocket. One task receives; messages are written without waiting, one at a time; close() may
// come from anywhere, any number of times: the first close decides the code and reason, later calls wait until
// the connection has ended.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // The next message, or nothing once the connection has ended (closed, broken, over-long, missed pong).
    virtual asio::awaitable<std::optional<WebSocketMessage>> receive() = 0;
    // Starts writing one whole text frame (websocket_frames.h), and never waits: what the kernel does not take
    // at once is written in the background, before anything else. A message not written whole within the send
    // limit is reported to on_overdue and goes on being written, so that a close can follow it; without that
    // callback it drops the connection. Only while writing() is false. False when the connection has ended or is
    // closing: nothing is written then. The frame is shared only if it is not written whole at once.
    virtual bool write(const std::shared_ptr<const std::string>& frame) = 0;
    // A message is still being written.
    virtual bool writing() const = 0;
    // Called from the event loop, never from within write(), whenever a message that was still being written is
    // done: written whole, or given up with the connection.
    virtual void on_written(std::function<void()> callback) = 0;
    // Called from the event loop, once, when a message misses the send limit while the connection is not closing.
    virtual void on_overdue(std::function<void()> callback) = 0;
    // Sends a close frame (after a message still being written) and waits for the peer's; then the connection is
    // gone. The closing limit runs from the start, and anew from each piece of the unfinished message or the
    // close frame the peer takes: a peer that takes nothing for that long is dropped.
    virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
    // Drops the connection without a closing handshake.
    virtual void abort() = 0;
};

struct WebSocketSettings {
    std::size_t max_message = 1024;
    double send_limit = 2.0;        // seconds for one send
    double close_limit = 2.0;       // seconds to wait for the peer's close frame
    double handshake_limit = 0.25;  // seconds to write the opening's answer, which admission waits for
    double heartbeat = 15.0;        // ping after this long without a message; drop without pong in half of it
    int send_buffer = 0;            // kernel send buffer in bytes; 0 keeps the system's, which grows to megabytes
};

struct Request {
    std::string method;   // as sent
    std::string path;     // the target without its query
    std::string target;   // the target as sent
    std::optional<std::string> host;    // absent when the request has no Host header
    std::optional<std::string> origin;  // absent when the request has no Origin header; the first of several
    bool repeated_origin = false;       // more than one Origin field: which one a browser meant is unknown
    std::optional<std::string> range;   // the Range header, when sent
    std::string remote_address;         // the TCP peer's IP address; empty when unknown
    bool websocket_upgrade = false;     // the head asks for a WebSocket
    std::map<std::string, std::string> params;  // route parameters, percent-decoded

    // Reads the whole body; throws HttpError 413 when it is longer than the limit.
    std::function<asio::awaitable<std::string>()> read_body;
    // Accepts the WebSocket handshake; throws HttpError 400 when the request is not a valid one.
    std::function<asio::awaitable<std::unique_ptr<WebSocket>>(const WebSocketSettings&)> accept_websocket;

    std::string param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgraded = false;  // the handler took the connection over as a WebSocket; nothing more is written

    void set_header(const std::string& name, std::string value);
    static Response text(std::string body);
    static Response json(std::string body);
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler&)>;

}  // namespace pistavolo
