#pragma once
// The bridge's one outgoing HTTP and WebSocket client, facing the Station. Each exchange opens its own
// connection, goes straight to the Station's address (no proxy, no cookies) and never follows a redirect.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pistavolo {

struct StationLimits {
    std::chrono::milliseconds exchange{5000};    // whole HTTP exchange, or a WebSocket opening
    std::size_t body{8192};                      // answer body
    std::size_t message{32768};                  // incoming WebSocket message
    std::chrono::milliseconds heartbeat{15000};  // silence before a ping; half of it to wait for the pong
};

struct StationAnswer {
    int status = 0;
    std::string www_authenticate;  // the first WWW-Authenticate header, or empty
    std::string body;              // empty unless the body was asked for
};

struct StationMessage {
    bool text = false;
    std::string_view data;  // the socket's own buffer: valid until the next read
};

// The open upstream WebSocket. All calls run on the client's executor. One read and one send may be pending at
// the same time; the socket answers the Station's pings itself while a read is pending.
class StationSocket {
public:
    StationSocket(const StationSocket&) = delete;
    StationSocket& operator=(const StationSocket&) = delete;
    ~StationSocket();

    // The next message, or nothing once the socket has ended (closed by either side, an error, a message over
    // the limit, invalid UTF-8 in a text message, or a heartbeat left without answer).
    boost::asio::awaitable<std::optional<StationMessage>> read();
    // Sends one text frame. False when the socket is not open, the send failed, or it did not complete within
    // `limit`; a late send closes the socket, since its frame may be half written.
    boost::asio::awaitable<bool> send_text(std::string frame, std::chrono::milliseconds limit);
    // Closes the socket (a closing handshake when possible) and ends a pending read. Safe to call again.
    boost::asio::awaitable<void> close();
    bool is_open() const;
    // Whether everything received so far has been read: no whole message waits in the socket's buffer, and the
    // last read took all that the kernel held. When it is false, the next read may complete without waiting.
    bool nothing_more_read() const;
    // As nothing_more_read, and the kernel holds nothing more now either (one system call).
    bool nothing_more_received() const;

private:
    friend class StationClient;
    struct Impl;
    explicit StationSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

class StationClient {
public:
    explicit StationClient(boost::asio::any_io_executor executor, StationLimits limits = {});
    StationClient(const StationClient&) = delete;
    StationClient& operator=(const StationClient&) = delete;
    ~StationClient();

    // GET base + path, with an Authorization header when given. Redirects come back as they are. With
    // `read_body` the body is read (at most limits.body bytes, else StationError "Station response exceeds
    // limit"); otherwise it is left unread. Throws on a network failure, an unreadable answer, a closed client,
    // or when the whole exchange takes longer than limits.exchange.
    boost::asio::awaitable<StationAnswer> get(std::string base, std::string path,
                                              std::optional<std::string> authorization, bool read_body);

    // Opens the WebSocket base + "/timerws" with the Authorization header and Origin = base, within
    // limits.exchange. A redirect answer fails with StationError "Station redirects are forbidden"; any other
    // refusal or failure throws as well.
    boost::asio::awaitable<std::unique_ptr<StationSocket>> open_socket(std::string base, std::string authorization);

    // Ends the exchanges in progress and makes later calls fail. Open sockets stay with their owners.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "Basic " and the base64 of the UTF-8 bytes of "user:password" (RFC 7617).
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace pistavolo
