// pistavolo-bridge.exe, the Windows build, run under Wine inside the test's private network namespace: the same
// behaviours an operator sees from the Linux program.
#include "integration/windows/windows_bridge_fixture.h"
#include "support/bad_link.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

TEST(WindowsBridgeOptions, RefusesWhatTheLinuxProgramRefuses) {
    const std::string invalid = "Use a private LAN IPv4 and 2..10 clients";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--lan-ip", "127.0.0.1"}, invalid},
        {{"--lan-ip", "192.168.001.20"}, invalid},
        {{"--lan-ip", "10.77.0.1", "--max-clients", "11"}, invalid},
        {{"--lan-ip", "10.77.0.1", "--port", "65536"}, invalid},
        {{"--port", "8787"}, "the following arguments are required: --lan-ip"},
        {{"--lan-ip", "10.77.0.1", "--verbose"}, "unrecognized arguments: --verbose"},
    };
    for (const auto& [options, message] : cases) {
        auto bridge = start_windows_bridge(options);
        EXPECT_EQ(bridge->finish(), 2) << message;
        EXPECT_EQ(bridge->stdout_text, "") << message;
        const auto lines = lines_of(bridge->stderr_text);
        ASSERT_EQ(lines.size(), 2u) << bridge->stderr_text;
        EXPECT_EQ(lines[1], "pistavolo-bridge: error: " + message);
    }
}

TEST_F(WindowsBridge, ServesPagesBesideItselfAndKeepsManagementOnThisPc) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto root = get("/");
    EXPECT_EQ(root.status, 200) << root.body;
    const std::pair<const char*, const char*> security_headers[] = {
        {"cache-control", "no-store"},
        {"referrer-policy", "no-referrer"},
        {"x-content-type-options", "nosniff"},
        {"x-frame-options", "DENY"},
    };
    for (const auto& [name, value] : security_headers) {
        ASSERT_TRUE(root.has(name)) << name;
        EXPECT_EQ(root.headers.at(name), value) << name;
    }
    EXPECT_TRUE(root.has("content-security-policy"));

    const auto page = get(manage_path);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    for (const char* asset : {"/static/app.js", "/static/app.css", "/static/qr-code.js",
                              "/static/pistavolo-brand.svg", "/static/stay-awake.mp4", "/static/stay-awake.webm"}) {
        EXPECT_EQ(get(asset).status, 200) << asset;
    }
    const auto missing = get("/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404: Not Found");
    EXPECT_FALSE(missing.has("content-security-policy"));
    HttpCall foreign;
    foreign.host = "evil.example:8787";
    EXPECT_EQ(http_request(bridge_port, foreign).body, "Unknown Host");

    // The venue listener serves the pages and refuses management.
    EXPECT_EQ(http_request(bridge_port, from_venue("/")).status, 200);
    const auto refused = http_request(bridge_port, from_venue(manage_path));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Management only on this PC");
    EXPECT_FALSE(refused.has("content-security-policy"));

    // Nothing listens on the Station network's address.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("10.88.0.1"), bridge_port}, error);
    EXPECT_TRUE(error) << "listening on the Station network";

    stop_with_ctrl_c();
}

TEST_F(WindowsBridge, LogsInToTheStationAndRelaysItsStateToASpectator) {
    FakeStation station(station_address, 0);
    ASSERT_NO_FATAL_FAILURE(start());
    OperatorWindow operator_window(manage_path);

    ASSERT_NO_FATAL_FAILURE(log_in(station));

    TestClient spectator(bridge_port, operator_window.session_path() + "/ws", same_origin(bridge_port),
                         venue_address);
    const auto hello = spectator.read_json(30);
    EXPECT_EQ(text_of(hello.at("type")), "hello");
    EXPECT_EQ(text_of(hello.at("role")), "viewer");
    EXPECT_EQ(text_of(spectator.read_json(30).at("type")), "state");

    station.push(R"({"time": 4242, "command_protocol": 1, "control_role": "operator"})");
    bool live = false;
    for (int i = 0; i < 20 && !live; ++i) live = live_time(4242)(spectator.read_json(30));
    EXPECT_TRUE(live) << "the spectator never saw the Station's state";
    EXPECT_TRUE(operator_window.read_until(live_time(4242), 30));

    const auto id = operator_window.send(R"({"fault_delta": 1})");
    ASSERT_TRUE(operator_window.read_until(answer_to(id), 30));
    EXPECT_EQ(text_of(operator_window.last().at("type")), "ack");

    stop_with_ctrl_c();
}

// Phones behind bad links while 8 KB states come 50 times a second: one behind 300 ms and 3 % loss keeps up, and
// one whose link freezes for 3 s is told to reconnect (1013) after the statuses that were under way, as on Linux.
TEST_F(WindowsBridge, ASlowPhoneIsToldToReconnectAndALossyOneKeepsUp) {
    FakeStation station(station_address, 0);
    ASSERT_NO_FATAL_FAILURE(start());
    OperatorWindow operator_window(manage_path);
    ASSERT_NO_FATAL_FAILURE(log_in(station));
    auto phone = [&](const std::string& address, LinkConditions conditions) {
        auto link = std::make_unique<BadLink>(address, bridge_port, venue_address, bridge_port, conditions);
        auto client = std::make_unique<TestClient>(bridge_port, operator_window.session_path() + "/ws",
                                                   same_origin(bridge_port), address);
        EXPECT_EQ(text_of(client->read_json(30).at("type")), "hello");
        return std::make_pair(std::move(link), std::move(client));
    };
    auto [lossy_link, lossy] = phone("127.0.0.2", {.delay = 0.15, .loss = 0.03});
    auto [frozen_link, frozen] = phone("127.0.0.3", {});
    const std::string padding(8000, 'x');
    station.flood(50, std::chrono::seconds(8), [&padding](std::size_t i) {
        return R"({"time": )" + std::to_string(i) + R"(, "command_protocol": 1, "control_role": "operator", "padding": ")" +
               padding + "\"}";
    });
    auto frozen_close = std::async(std::launch::async, [&frozen = frozen] { return frozen->read_close(30); });
    auto lossy_newest = std::async(std::launch::async, [&lossy = lossy] {
        for (auto deadline = after_seconds(30); seconds_left(deadline) > 0;) {
            if (live_time(399)(lossy->read_json(std::max(seconds_left(deadline), 0.01)))) return true;
        }
        return false;
    });
    auto operator_newest = std::async(std::launch::async, [&] { return operator_window.read_until(live_time(399), 30); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    frozen_link->set({.black_hole = true});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    frozen_link->set({});
    const auto close = frozen_close.get();
    EXPECT_EQ(close.code, 1013) << close.reason;
    EXPECT_EQ(close.reason, "Slow client: reconnect");
    EXPECT_TRUE(lossy_newest.get()) << "the phone behind 300 ms and 3 % loss did not keep up";
    EXPECT_TRUE(operator_newest.get());
    stop_with_ctrl_c();
}

TEST(WindowsBridgeAlone, CopiedOutOfItsPackageItRefusesBeforeListening) {
    // As Explorer runs it when double-clicked inside the ZIP: the executable alone in a temporary folder.
    const auto folder = std::filesystem::temp_directory_path() / ("pistavolo alone José " + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(windows_bridge(), folder / "pistavolo-bridge.exe");
    BridgeProcess alone({(folder / "pistavolo-bridge.exe").string(), "--lan-ip", venue_address, "--port",
                         std::to_string(bridge_port)},
                        wine());
    EXPECT_EQ(alone.finish(), 1);
    EXPECT_EQ(alone.stdout_text, "") << "no operator link for a bridge that cannot serve its page";
    EXPECT_NE(alone.stderr_text.find("pistavolo-bridge: Extract the whole ZIP first"), std::string::npos)
        << alone.stderr_text;
    bool served = false;
    try {
        served = get("/").status != 0;
    } catch (const std::exception&) {
        // Refused: nothing listens.
    }
    EXPECT_FALSE(served);
    std::filesystem::remove_all(folder);
}

// The firewall check with Wine's own COM objects: the network answer gains its last member, and Wine's partial
// answers never read as "blocked"; the bridge goes on serving. The change request is refused while nothing is
// known to be blocked, so no elevated helper is started.
TEST_F(WindowsBridge, TheFirewallCheckRunsWithoutReadingBlocked) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int round = 0; round < 2; ++round) {
        const auto answer = get(manage_path + "/network");
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto data = json::parse(answer.body).as_object();
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data.begin()[data.size() - 1].key(), "firewall") << answer.body;
        const auto& firewall = data.at("firewall");
        EXPECT_TRUE(firewall.is_null() || (firewall.is_object() && firewall.at("inbound") != "blocked"))
            << answer.body;
    }
    const auto change = manage("/firewall", "");
    EXPECT_EQ(change.status, 409) << change.body;
    EXPECT_EQ(change.body, "Nothing to change in the firewall");
    EXPECT_EQ(get("/").status, 200);
    stop_with_ctrl_c();
}

// On Windows a taken port is tried again for 5 s (a quick restart waits for the previous run's connections),
// saying so once; then one line says why the start ends.
TEST_F(WindowsBridge, APortInUseEndsTheStartAfterTheRebindWait) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A second bridge on the same port: Windows' plain address reuse would let it start beside the first.
    auto second = start_windows_bridge({"--lan-ip", venue_address, "--port", std::to_string(bridge_port)});
    EXPECT_EQ(second->finish(), 1) << second->stdout_text;
    const auto said = lines_of(second->stderr_text);
    ASSERT_EQ(said.size(), 2u) << second->stderr_text;
    EXPECT_NE(said[0].find("127.0.0.1:8787 is busy; trying again for 5 s (after a quick restart"), std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("cannot listen on 127.0.0.1:8787: port already in use by another program"),
              std::string::npos)
        << said[1];
    // The first still serves.
    EXPECT_EQ(get("/").status, 200);
    stop_with_ctrl_c();

    // Another program listening on the wildcard address holds the venue address's port too.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor wildcard(io, {boost::asio::ip::address_v4::any(), 18790});
    auto beside = start_windows_bridge({"--lan-ip", venue_address, "--port", "18790"});
    EXPECT_NE(beside->finish(), 0) << beside->stdout_text;
    EXPECT_EQ(lines_of(beside->stderr_text).size(), 2u) << beside->stderr_text;
    EXPECT_NE(beside->stderr_text.find("port already in use by another program"), std::string::npos)
        << beside->stderr_text;
}

}  // namespace
}  // namespace pistavolo::testing
