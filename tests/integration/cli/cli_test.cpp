// pistavolo-bridge as an operator runs it: option validation, the two printed lines, both listeners on the venue
// network test host, management refused from the venue address, and a clean end on SIGTERM.
#include "harness/bridge_harness.h"
#include "support/bridge_process.h"
#include "support/fake_station.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace pistavolo::testing {
namespace {

struct RefusedCase {
    const char* why;
    std::vector<std::string> args;
    std::string message;  // on the error stream
};

class CliValidation : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CliValidation, RefusesWithStatusTwoAndNothingOnStandardOutput) {
    const auto& c = GetParam();
    BridgeProcess bridge(c.args);
    EXPECT_EQ(bridge.finish(), 2) << c.why;
    EXPECT_EQ(bridge.stdout_text, "") << c.why;
    EXPECT_NE(bridge.stderr_text.find("usage: pistavolo-bridge"), std::string::npos) << c.why;
    EXPECT_NE(bridge.stderr_text.find(c.message), std::string::npos) << c.why << ": " << bridge.stderr_text;
}

const std::string invalid = "Use a private LAN IPv4 and 2..10 clients";

INSTANTIATE_TEST_SUITE_P(
    Table, CliValidation,
    ::testing::Values(RefusedCase{"loopback", {"--lan-ip", "127.0.0.1"}, invalid},
                      RefusedCase{"public", {"--lan-ip", "8.8.8.8"}, invalid},
                      RefusedCase{"ipv6", {"--lan-ip", "fd00::1"}, invalid},
                      RefusedCase{"not an address", {"--lan-ip", "abc"}, invalid},
                      RefusedCase{"leading zeros", {"--lan-ip", "192.168.001.20"}, invalid},
                      RefusedCase{"one client", {"--lan-ip", "10.77.0.1", "--max-clients", "1"}, invalid},
                      RefusedCase{"eleven clients", {"--lan-ip", "10.77.0.1", "--max-clients", "11"}, invalid},
                      RefusedCase{"port 0", {"--lan-ip", "10.77.0.1", "--port", "0"}, invalid},
                      RefusedCase{"port 65536", {"--lan-ip", "10.77.0.1", "--port", "65536"}, invalid},
                      RefusedCase{"missing lan ip", {"--port", "8787"}, "--lan-ip"},
                      RefusedCase{"unknown option", {"--lan-ip", "10.77.0.1", "--verbose"}, "--verbose"},
                      RefusedCase{"port not a number", {"--lan-ip", "10.77.0.1", "--port", "80a"}, "--port"},
                      RefusedCase{"missing value", {"--lan-ip"}, "--lan-ip"}),
    [](const auto& info) {
        std::string name = info.param.why;
        for (auto& c : name) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(Cli, HelpNamesTheOptions) {
    BridgeProcess bridge({"--help"});
    EXPECT_EQ(bridge.finish(), 0);
    for (const char* text : {"Bounded LAN fanout for a single, authenticated Pistavolo Station socket.",
                             "PC IPv4 on spectator LAN, NOT Station Wi-Fi", "Includes one reserved PC operator"}) {
        EXPECT_NE(bridge.stdout_text.find(text), std::string::npos) << text;
    }
}

TEST(Cli, ServesOnLoopbackAndTheVenueAddressUntilTerminated) {
    const unsigned short port = 18787;
    BridgeProcess bridge({"--lan-ip", "10.77.0.1", "--port", std::to_string(port), "--max-clients", "2"});
    ASSERT_TRUE(bridge.wait_for_output("Ctrl+C")) << bridge.stdout_text;

    auto newline = bridge.stdout_text.find('\n');
    std::string first = bridge.stdout_text.substr(0, newline);
    std::string prefix = "PC OPERATOR (private, do not share): http://127.0.0.1:18787/manage/";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string admin_token = first.substr(prefix.size());
    EXPECT_EQ(admin_token.size(), 43u);
    EXPECT_EQ(bridge.stdout_text.substr(newline + 1, bridge.stdout_text.find('\n', newline + 1) - newline - 1),
              "Spectator network: 10.77.0.1. Connect PC Wi-Fi to Station; Ethernet/second adapter to spectator LAN.");

    // Both listeners answer; the venue one under its own Host name.
    EXPECT_EQ(http_request(port, {"GET", "/"}).status, 200);
    HttpCall venue{"GET", "/", "10.77.0.1:18787"};
    venue.connect_address = "10.77.0.1";
    venue.source_address = "10.77.0.2";
    auto root = http_request(port, venue);
    EXPECT_EQ(root.status, 200);
    EXPECT_TRUE(root.has("content-security-policy"));

    // The operator page with the right token: served on loopback, refused from the venue network.
    EXPECT_EQ(http_request(port, {"GET", "/manage/" + admin_token}).status, 200);
    HttpCall from_venue{"GET", "/manage/" + admin_token, "10.77.0.1:18787"};
    from_venue.connect_address = "10.77.0.1";
    from_venue.source_address = "10.77.0.2";
    auto refused = http_request(port, from_venue);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Management only on this PC");
    EXPECT_FALSE(refused.has("content-security-policy"));

    // Nothing listens on another address of the PC.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("10.88.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "listening on the Station network address";

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.stderr_text, "");
}

TEST(Cli, EndsOnInterruptToo) {
    BridgeProcess bridge({"--lan-ip", "10.77.0.1", "--port", "18788"});
    ASSERT_TRUE(bridge.wait_for_output("Ctrl+C"));
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.finish(), 0);
}

// A running bridge with the operator's window open on loopback. The window reads nothing, so the clean-up waits
// the full 2 s for its closing handshake: long enough for a late Station answer to land inside the clean-up.
class StoppingBridge : public ::testing::Test {
protected:
    static constexpr unsigned short port = 18791;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

    // A fresh bridge and operator window.
    void start() {
        operator_window.reset();
        bridge = std::make_unique<BridgeProcess>(
            std::vector<std::string>{"--lan-ip", "10.77.0.1", "--port", std::to_string(port)});
        ASSERT_TRUE(bridge->wait_for_output("Ctrl+C")) << bridge->stdout_text;
        const std::string& out = bridge->stdout_text;
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
        auto at = out.find(prefix);
        manage_path = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
        operator_window = std::make_unique<TestClient>(port, manage_path + "/ws", same_origin(port));
    }

    HttpAnswer manage(const std::string& route, const std::string& body) {
        HttpCall call{"POST", manage_path + route};
        call.origin = same_origin(port);
        call.body = body;
        return http_request(port, call);
    }

    std::unique_ptr<BridgeProcess> bridge;
    std::string manage_path;
    std::unique_ptr<TestClient> operator_window;
};

TEST_F(StoppingBridge, ALoginThatTheStationAnswersAfterTheSignalStartsNoLinkAndTheProgramEnds) {
    FakeStation station("10.88.0.2");
    station.script([](FakeScript& script) { script.device_info.delay = std::chrono::milliseconds(800); });
    auto probed = manage("/probe", R"({"url": ")" + station.base() + "\"}");
    ASSERT_EQ(probed.status, 200) << probed.body;
    const std::string nonce(boost::json::parse(probed.body).at("probe").as_string());
    auto login = std::async(std::launch::async, [&] {
        return manage("/connect", R"({"probe": ")" + nonce +
                                      R"(", "confirmed": true, "username": "operator", "password": "s3cret:word"})");
    });
    const SeenRequest authenticated{"GET", "/device-info", true};
    ASSERT_TRUE(station.wait_for([&] {
        auto seen = station.requests();
        return std::find(seen.begin(), seen.end(), authenticated) != seen.end();
    }));

    bridge->signal(SIGINT);
    // The clean-up: at most 2 s to flush and 2 s to close the one window, with room for a loaded machine.
    auto status = bridge->finish_within(8.0);
    ASSERT_TRUE(status.has_value()) << "the bridge still runs after its clean-up";
    EXPECT_EQ(*status, 0) << bridge->stderr_text;
    auto answer = login.get();
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "Station role or operator authentication rejected");
    const SeenRequest opening{"GET", "/timerws", true};
    auto seen = station.requests();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), opening), seen.end()) << "a Station link began after the signal";
}

TEST_F(StoppingBridge, ASecondSignalDuringTheCleanUpEndsTheProgramAtOnce) {
    const struct {
        int first, second;
    } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second));
        if (&c != &cases[0]) ASSERT_NO_FATAL_FAILURE(start());
        bridge->signal(c.first);
        // The clean-up is now waiting for the window's closing handshake, for 2 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto second_sent = std::chrono::steady_clock::now();
        bridge->signal(c.second);
        auto status = bridge->finish_within(1.5);
        ASSERT_TRUE(status.has_value()) << "the second signal did not end the program";
        EXPECT_EQ(*status, 128 + c.second);
        EXPECT_LT(std::chrono::steady_clock::now() - second_sent, std::chrono::milliseconds(1500));
    }
}

TEST(Cli, WithoutItsPagesItRefusesBeforeListening) {
    // The executable copied out of its build or package, alone.
    const auto folder = std::filesystem::temp_directory_path() / ("pistavolo-alone-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bridge_program(), folder / "pistavolo-bridge");
    BridgeProcess alone({"--lan-ip", "10.77.0.1", "--port", "18791"}, (folder / "pistavolo-bridge").string());
    EXPECT_EQ(alone.finish(), 1);
    EXPECT_EQ(alone.stdout_text, "") << "no operator link";
    EXPECT_NE(alone.stderr_text.find("pistavolo-bridge: The pages are missing"), std::string::npos)
        << alone.stderr_text;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code refused;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), 18791}, refused);
    EXPECT_TRUE(refused) << "nothing listens";
    std::filesystem::remove_all(folder);
}

TEST(Cli, ListenerThatCannotOpenEndsWithOneLineOnTheErrorStream) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {{"address not on this PC", {"--lan-ip", "10.99.0.1", "--port", "18789"},
                  "cannot listen on 10.99.0.1:18789: Cannot assign requested address\n"},
                 {"port taken", {"--lan-ip", "10.77.0.1", "--port", "18790"},
                  "cannot listen on 127.0.0.1:18790: port already in use by another program\n"}};
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 18790});
    for (const auto& c : cases) {
        BridgeProcess bridge(c.args);
        EXPECT_NE(bridge.finish(), 0) << c.why;
        EXPECT_EQ(std::count(bridge.stderr_text.begin(), bridge.stderr_text.end(), '\n'), 1) << bridge.stderr_text;
        EXPECT_NE(bridge.stderr_text.find(c.says), std::string::npos) << bridge.stderr_text;
    }
}

}  // namespace
}  // namespace pistavolo::testing
