#pragma once
// A bridge served on 127.0.0.1 by a real HTTP front on a thread of its own, with a fake clock, and small
// blocking HTTP and WebSocket clients for the test's thread.
#include "common/clock.h"
#include "server/bridge.h"

#include <boost/asio/io_context.hpp>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pistavolo::testing {

struct HarnessOptions {
    std::vector<std::string> addresses;
    int max_clients = 10;
    bool allow_loopback_station = true;
    bool desktop_mode = false;
    OpenSettingsHook open_settings;
    double station_exchange_limit = 5.0;
    std::string listen_address = "127.0.0.1";
    std::optional<network::Firewall> firewall;  // default: the system's
};

class BridgeHarness {
public:
    explicit BridgeHarness(HarnessOptions options = {});
    ~BridgeHarness();  // stops the server; the clean-up hook runs

    // Runs `work` on the bridge's event loop and waits for its result.
    template <class Work>
    auto on_loop(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return result.get();
    }
    // Runs a coroutine on the bridge's event loop and waits until it has ended.
    void run(std::function<boost::asio::awaitable<void>()> work);
    // Polls `condition` on the bridge's loop until it holds (true) or 10 seconds have passed (false).
    bool wait_until(std::function<bool()> condition);
    // Moves the fake clock on the bridge's loop.
    void advance(double seconds);
    // Stops the server now (the clean-up hook runs); later calls do nothing.
    void stop();

    std::string manage_path() const { return "/manage/" + bridge->admin_token; }
    std::string session_path() { return "/session/" + on_loop([this] { return bridge->viewer_token; }); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    boost::asio::io_context io;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    unsigned short port = 0;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<HttpServer> server;

private:
    std::thread thread_;
    bool stopped_ = false;
};

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::optional<std::string> host;    // default: 127.0.0.1:PORT
    std::optional<std::string> origin;  // default: none; use same_origin() for "http://" + host
    std::string body;
    std::string connect_address = "127.0.0.1";
    std::string source_address;  // bind the client here first, when given
    std::optional<std::string> range;  // a Range header, when given
};

HttpAnswer http_request(unsigned short port, HttpCall call);
std::string same_origin(unsigned short port);
// A POST from this PC and the page's own origin, as the operator's page sends management requests.
HttpAnswer post_same_origin(unsigned short port, const std::string& target, const std::string& body = {});

// A blocking WebSocket client. A refused opening throws HandshakeRefused with the HTTP status.
struct HandshakeRefused : std::runtime_error {
    HandshakeRefused(int status, std::string body);
    int status;
    std::string body;
};

struct CloseSeen {
    int code = 0;
    std::string reason;
};

class TestClient {
public:
    TestClient(unsigned short port, const std::string& target, std::optional<std::string> origin = {},
               std::string connect_address = "127.0.0.1");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The next text message (throws when the connection ends or nothing comes within `seconds`).
    std::string read(double seconds = 5.0);
    // The next message parsed as a JSON object.
    boost::json::object read_json(double seconds = 5.0);
    // Reads until the bridge closes; what it said. The messages read before the close are dropped, or appended
    // to `messages` when given.
    CloseSeen read_close(double seconds = 5.0, std::vector<std::string>* messages = nullptr);
    void write(const std::string& text);
    void write_binary(const std::string& data);
    // Sends a ping; the bridge's pong is taken in passing by the next read.
    void ping();
    void close();
    // Shrinks the receive buffer so that a client that stops reading stalls the sender quickly.
    void shrink_receive_buffer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pistavolo::testing
