#pragma once
// An upgraded client connection: the WebSocket library on the client's socket, messages written straight to
// that socket without waiting, and a monitor that watches the send, close and heartbeat deadlines.
#include "server/http_types.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>

namespace pistavolo {

// A limit in seconds as a time span for Asio's timers.
inline std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// A registration in the server's list of open connections, removed when the connection ends.
class OpenConnection {
public:
    OpenConnection(std::list<std::function<void()>>& list, std::function<void()> drop)
        : list_(list), entry_(list.insert(list.end(), std::move(drop))) {}
    ~OpenConnection() { list_.erase(entry_); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    std::list<std::function<void()>>& list_;
    std::list<std::function<void()>>::iterator entry_;
};

// Answers the opening on the socket. Nothing when the answer could not be written in time; the connection is
// dropped then. The connection registers itself in open_connections for as long as it lasts.
asio::awaitable<std::unique_ptr<WebSocket>> accept_websocket_connection(
    asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::string_body> request,
    const WebSocketSettings& settings, std::list<std::function<void()>>& open_connections);

}  // namespace pistavolo
