#pragma once
// A bridge in the test's private network namespace (eth-venue 10.77.0.1, peer-venue 10.77.0.2,
// wlan-station 10.88.0.1, peer-station 10.88.0.2), with a recording listener hook in desktop mode, and the
// requests and waits that the spectator-network tests share.
#include "common/process.h"
#include "harness/bridge_harness.h"

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pistavolo::testing {

namespace json = boost::json;

inline const std::string venue_row = "eth-venue|10.77.0.1";
inline const std::string venue_address = "10.77.0.1";
inline const std::string other_row = "wlan-station|10.88.0.1";
inline const std::string other_address = "10.88.0.1";

// What the venue listener hook was asked to do, and how it answers.
struct ListenerLog {
    // cannot_listen: the OS refuses the address; aborted: an error that reads like a cancellation but is none;
    // unexpected: anything else.
    enum class Failure { none, cannot_listen, aborted, unexpected };
    std::vector<std::optional<std::string>> calls;  // touched on the bridge's loop only
    Failure on_address = Failure::none;
    Failure on_close = Failure::none;
};

inline asio::awaitable<void> record_listener_call(std::shared_ptr<ListenerLog> log,
                                                  std::optional<std::string> address) {
    log->calls.push_back(address);
    switch (address ? log->on_address : log->on_close) {
    case ListenerLog::Failure::cannot_listen:
        throw boost::system::system_error(make_error_code(boost::system::errc::address_not_available));
    case ListenerLog::Failure::aborted:
        throw boost::system::system_error(boost::asio::error::operation_aborted, "listener hook gave up");
    case ListenerLog::Failure::unexpected:
        throw std::logic_error("listener hook broke");
    case ListenerLog::Failure::none:
        break;
    }
    co_return;
}

// The settings hook: records the panels it was asked for and answers a fixed record.
struct SettingsLog {
    std::mutex mutex;
    std::vector<std::string> panels;
    json::value answer = json::parse(R"({"ok":true,"message":"Ajustes abiertos"})");
    bool raise = false;

    OpenSettingsHook hook() {
        return [this](const std::string& panel) {
            std::lock_guard lock(mutex);
            panels.push_back(panel);
            if (raise) throw std::runtime_error("settings program crashed");
            return answer;
        };
    }
    void set_answer(const std::string& record, bool raises = false) {
        std::lock_guard lock(mutex);
        answer = json::parse(record);
        raise = raises;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return panels;
    }
};

// Brings a test interface up or down.
inline void set_link(const std::string& device, const std::string& state) {
    auto result = run_captured({"ip", "link", "set", device, state}, std::chrono::seconds(10));
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_status, 0) << "ip link set " << device << " " << state;
}

inline std::string type_of(const json::object& message) { return std::string(message.at("type").as_string()); }

class VenueBridge {
public:
    // Desktop mode with the recording listener hook and, when given, a settings hook.
    static HarnessOptions desktop(OpenSettingsHook settings = {}) {
        HarnessOptions options;
        options.desktop_mode = true;
        options.open_settings = std::move(settings);
        return options;
    }
    // The standalone command line with --lan-ip 10.77.0.1: no hooks.
    static HarnessOptions standalone() {
        HarnessOptions options;
        options.addresses = {venue_address};
        return options;
    }

    explicit VenueBridge(HarnessOptions options, bool listener_hook = true)
        : harness(std::move(options)) {
        if (listener_hook && harness.bridge->desktop_mode) {
            harness.on_loop([this] {
                harness.bridge->configure_listener = [log = listener](std::optional<std::string> address) {
                    return record_listener_call(log, std::move(address));
                };
                return 0;
            });
        }
    }

    Bridge& bridge() { return *harness.bridge; }
    unsigned short port() const { return harness.port; }
    std::string with_port(const std::string& address) const { return address + ":" + std::to_string(harness.port); }

    HttpAnswer get(const std::string& suffix) { return http_request(port(), {"GET", harness.manage_path() + suffix}); }
    HttpAnswer post(const std::string& suffix, std::string body) {
        HttpCall call{"POST", harness.manage_path() + suffix};
        call.origin = same_origin(port());
        call.body = std::move(body);
        return http_request(port(), call);
    }
    // A plain page request addressed to `host` (as the Host header names it).
    HttpAnswer get_addressed_to(const std::string& host, const std::string& target = "/") {
        HttpCall call{"GET", target};
        call.host = host;
        return http_request(port(), call);
    }

    json::object network() {
        auto answer = get("/network");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body).as_object();
    }
    HttpAnswer choose(const std::string& id) {
        json::object body;
        body["interface"] = id;
        return post("/network", json::serialize(body));
    }
    // Chooses a row and checks that the bridge took it.
    void select(const std::string& id) {
        auto answer = choose(id);
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_EQ(json::parse(answer.body).at("selected"), json::value(id.c_str()));
    }
    // Makes `base` the Station address, as a successful probe of it does (10.88.0.2 flags wlan-station).
    void station_probed_at(const std::string& base) {
        harness.on_loop([&] {
            harness.bridge->probed = ProbeRecord{base, "nonce", harness.clock->now()};
            return 0;
        });
    }

    void listener_fails(ListenerLog::Failure on_address, ListenerLog::Failure on_close) {
        harness.on_loop([&] {
            listener->on_address = on_address;
            listener->on_close = on_close;
            return 0;
        });
    }
    std::vector<std::optional<std::string>> listener_calls() {
        return harness.on_loop([this] { return listener->calls; });
    }
    std::optional<std::string> selected_address() {
        return harness.on_loop([this] { return harness.bridge->selected_address; });
    }
    std::string viewer_token() {
        return harness.on_loop([this] { return harness.bridge->viewer_token; });
    }
    std::string session_link(const std::string& address) {
        return "http://" + with_port(address) + harness.session_path();
    }

    std::unique_ptr<TestClient> open_client(const std::string& path) {
        auto client = std::make_unique<TestClient>(port(), path + "/ws", same_origin(port()));
        EXPECT_EQ(type_of(client->read_json()), "hello");
        EXPECT_EQ(type_of(client->read_json()), "state");
        return client;
    }
    std::unique_ptr<TestClient> open_operator() { return open_client(harness.manage_path()); }
    std::unique_ptr<TestClient> open_viewer() { return open_client(harness.session_path()); }
    // The venue state is as it was: the same selection and the Hosts it admits, viewer token and clients.
    void expect_unchanged(const std::optional<std::string>& address, const std::string& token,
                          std::size_t clients_before) {
        EXPECT_EQ(selected_address(), address);
        EXPECT_EQ(viewer_token(), token);
        EXPECT_EQ(clients(), clients_before);
        for (const auto& candidate : {venue_address, other_address}) {
            auto answer = get_addressed_to(with_port(candidate));
            EXPECT_EQ(answer.status, candidate == address ? 200 : 403) << "Host " << candidate;
            if (candidate != address) EXPECT_EQ(answer.body, "Unknown Host") << "Host " << candidate;
        }
    }
    // How the bridge ends this client's connection, read on a thread of its own so that the bridge's closing
    // handshake is answered at once.
    static std::future<CloseSeen> close_of(TestClient& client) {
        return std::async(std::launch::async, [&client] { return client.read_close(); });
    }
    // Closes a client and waits until the bridge has let it go, so that shutting down waits for no one.
    void leave(TestClient& client) {
        auto before = clients();
        client.close();
        EXPECT_TRUE(harness.wait_until([&] { return harness.bridge->peers.size() < before; }));
    }
    // The next `hello`, skipping status messages.
    json::object next_hello(TestClient& client) {
        for (int i = 0; i < 20; ++i) {
            auto message = client.read_json();
            if (type_of(message) == "hello") return message;
        }
        ADD_FAILURE() << "no hello";
        return {};
    }
    std::size_t clients() {
        return harness.on_loop([this] { return harness.bridge->peers.size(); });
    }

    // ---- the watchdog. It is the only sleeper on the fake clock here, so one sleeper means it is idle.
    bool watchdog_idle() { return harness.clock->sleepers() == 1; }
    // Moves the clock once the watchdog sleeps, so that the pass it wakes for sees the new time.
    void advance_watchdog(double seconds) {
        ASSERT_TRUE(harness.wait_until([this] { return watchdog_idle(); })) << "the watchdog never slept";
        harness.advance(seconds);
    }
    // Waits until the pass under way has brought `effect` about and the watchdog sleeps again.
    bool after_pass(const std::function<bool()>& effect) {
        return harness.wait_until([&] { return effect() && watchdog_idle(); });
    }
    // Runs one watchdog pass `seconds` on and waits for its end. Its marker is a session that expires at that
    // moment, so the pass also revokes the spectators (after its venue-network check).
    void marked_pass(double seconds) {
        auto before = viewer_token();
        harness.on_loop([&] {
            harness.bridge->viewer_deadline = harness.clock->now() + seconds;
            return 0;
        });
        advance_watchdog(seconds);
        ASSERT_TRUE(after_pass([&] { return harness.bridge->viewer_token != before; })) << "no pass ran";
    }

    std::shared_ptr<ListenerLog> listener = std::make_shared<ListenerLog>();
    BridgeHarness harness;
};

}  // namespace pistavolo::testing
