#pragma once
// A scriptable Station for tests. It serves GET /connect, GET /device-info and the WebSocket /timerws, and
// records every request and every text frame it receives, so that tests can check the order of exchanges and the
// exact bytes of commands.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pistavolo::testing {

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool never = false;  // take the request, then never answer
    std::chrono::milliseconds delay{0};  // how long the answer waits after the request has arrived
};

struct SeenRequest {
    std::string method;
    std::string path;
    bool had_credentials = false;  // it carried an Authorization header, right or wrong
    bool operator==(const SeenRequest&) const = default;
};

// What the fake answers.
struct FakeScript {
    std::string user = "operator";
    std::string password = "s3cret:word";
    FakeAnswer portal{200, "<html><title>Pistavolo Station</title></html>", {}};  // GET /connect
    // GET /device-info without the right credentials.
    FakeAnswer challenge{401, "", {{"WWW-Authenticate", "Basic realm=\"Station\""}}};
    // GET /device-info with the right credentials.
    FakeAnswer device_info{
        200,
        R"({"role": "Station", "hardware": "K310", "firmware": "2.4.1", "device_id": "K310-0042", "boot_id": 17})",
        {{"Content-Type", "application/json"}}};
    std::map<std::string, FakeAnswer> pages;   // any other path; unknown paths get 404
    std::optional<FakeAnswer> socket_refusal;  // answered to the WebSocket opening instead of the upgrade
    bool auto_ack = true;                      // answer each frame with a command_id by {"command_ack": id}
    std::optional<std::string> origin;         // the Origin a WebSocket opening must carry; default: base()
};

// Either on the test's own io_context (nothing of it runs unless the test runs that loop), or on a thread of its
// own. Every member may be called from any thread in both cases.
class FakeStation {
public:
    // Listens on `address`:`port` (0: any free port) and serves on `io`.
    explicit FakeStation(boost::asio::io_context& io, const std::string& address = "127.0.0.1",
                         unsigned short port = 0);
    // Listens on `address`:`port` (0: any free port) and serves on a thread of its own.
    explicit FakeStation(const std::string& address = "127.0.0.1", unsigned short port = 0);
    FakeStation(const FakeStation&) = delete;
    FakeStation& operator=(const FakeStation&) = delete;
    // Stops listening and cuts every connection.
    ~FakeStation();

    // Changes the script; the next request sees the change. `change` must not call the station.
    void script(const std::function<void(FakeScript&)>& change);
    std::string base() const;  // "http://ADDRESS:PORT"
    unsigned short port() const;
    // The Authorization header that the script's user and password make, written here independently.
    std::string authorization() const;

    // On every open WebSocket, in the order of the calls:
    void push(std::string text);         // a text frame, such as a state message or junk
    void push_binary(std::string data);  // a binary frame
    void close_sockets();                // the closing handshake
    void go_deaf();                      // falls silent: reads nothing (so no pongs, no acks) and writes nothing
    // Writes the head and the first bytes of a text frame, raw, then falls silent as go_deaf does: the peer is
    // left waiting in the middle of a frame.
    void stall_mid_frame();
    // Cuts every connection and WebSocket at once, as a power cycle does, applies `change` and listens on.
    void restart(const std::function<void(FakeScript&)>& change);
    std::size_t open_sockets() const;

    // Sends `message(0)`, `message(1)`, ... as text frames on every open WebSocket, `per_second` of them a second
    // for `length`, paced from a timer on the station's loop; returns at once. flooded() counts the messages
    // handed to the sockets so far.
    void flood(int per_second, std::chrono::milliseconds length, std::function<std::string(std::size_t)> message);
    std::size_t flooded() const;

    std::vector<SeenRequest> requests() const;  // WebSocket openings included, as GET /timerws
    std::vector<std::string> frames() const;    // text frames received, in order
    std::size_t pings() const;                  // pings received

    // Waits until `condition` holds, checking it whenever the station records something, or until `limit`
    // passes; tells which. On the test's io_context this runs that loop meanwhile.
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct State;  // shared with the connections' coroutines, which may outlive the station object

private:
    std::unique_ptr<boost::asio::io_context> own_io_;  // declared first: it must outlive the state
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace pistavolo::testing
