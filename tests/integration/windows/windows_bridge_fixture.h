#pragma once
// What the tests of pistavolo-bridge.exe under Wine share: starting it, reading its lines, requests from this PC
// and from the venue network, and the fixture that starts it and logs in to a fake Station. The tests run inside
// a private network namespace with a Wine prefix of their own (tests/wine/private-prefix). Windows programs end
// their lines with CRLF on a pipe.
#include "harness/bridge_harness.h"
#include "integration/load/bridge_under_load.h"
#include "integration/windows/wine_test_support.h"
#include "support/bridge_process.h"
#include "support/fake_station.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace pistavolo::testing {

// Wine starts slowly, more so while the machine is busy building.
inline constexpr double bridge_start_limit = 90.0;

inline std::string windows_bridge() { return (windows_build() / "pistavolo-bridge.exe").string(); }

inline std::unique_ptr<BridgeProcess> start_windows_bridge(const std::vector<std::string>& options) {
    std::vector<std::string> args{windows_bridge()};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<BridgeProcess>(std::move(args), wine());
}

// The printed lines without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A GET from this PC.
inline HttpAnswer get(const std::string& target) {
    HttpCall call;
    call.target = target;
    return http_request(bridge_port, call);
}

// A GET from a spectator's device on the venue network.
inline HttpCall from_venue(const std::string& target) {
    HttpCall call;
    call.target = target;
    call.host = "10.77.0.1:8787";
    call.connect_address = venue_address;
    call.source_address = venue_peer;
    return call;
}

inline std::string text_of(const boost::json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : "";
}

class WindowsBridge : public ::testing::Test {
protected:
    // Starts the bridge and reads its operator link; the working directory holds no pages, so every page
    // served comes from beside the executable.
    void start() {
        bridge = start_windows_bridge({"--lan-ip", venue_address, "--port", std::to_string(bridge_port)});
        ASSERT_TRUE(bridge->wait_for_output("Ctrl+C", bridge_start_limit))
            << bridge->stdout_text << bridge->stderr_text;
        const auto lines = lines_of(bridge->stdout_text);
        ASSERT_GE(lines.size(), 4u) << bridge->stdout_text;
        const std::string prefix = "PC OPERATOR (private, do not share): http://127.0.0.1:8787";
        ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        manage_path = lines[0].substr(prefix.size());
        EXPECT_EQ(manage_path.size(), std::string("/manage/").size() + 43) << manage_path;
        EXPECT_EQ(lines[1],
                  "Spectator network: 10.77.0.1. Connect PC Wi-Fi to Station; Ethernet/second adapter to spectator "
                  "LAN.");
    }

    // Probe, confirm and log in with `station`, as the operator's page does; waits for the bridge's WebSocket to it.
    void log_in(FakeStation& station) {
        const std::string base = "http://" + std::string(station_address) + ":" + std::to_string(station.port());
        const auto probed = manage("/probe", R"({"url": ")" + base + "\"}");
        ASSERT_EQ(probed.status, 200) << probed.body;
        const auto nonce = text_of(boost::json::parse(probed.body).at("probe"));
        EXPECT_EQ(nonce.size(), 32u);
        const auto logged_in = manage("/connect", R"({"probe": ")" + nonce + R"(", "confirmed": true, )" +
                                                        R"("username": "operator", "password": "s3cret:word"})");
        ASSERT_EQ(logged_in.status, 200) << logged_in.body;
        ASSERT_TRUE(station.wait_for([&] { return station.open_sockets() == 1; }, std::chrono::seconds(30)))
            << "the bridge did not open its WebSocket to the Station";
    }

    // Ctrl+C, as the operator ends it: a clean end with nothing on the error stream.
    void stop_with_ctrl_c() {
        bridge->signal(SIGINT);
        EXPECT_EQ(bridge->finish(), 0) << bridge->stderr_text;
        EXPECT_EQ(bridge->stderr_text, "");
    }

    HttpAnswer manage(const std::string& route, const std::string& body) {
        return post_same_origin(bridge_port, manage_path + route, body);
    }

    std::unique_ptr<BridgeProcess> bridge;
    std::string manage_path;
};

}  // namespace pistavolo::testing
