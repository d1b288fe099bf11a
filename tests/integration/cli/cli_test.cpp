// pistavolo-bridge as an operator runs it: option validation, the two printed lines, both listeners on the venue
// network test host, management refused from the venue address, and a clean end on SIGTERM.
#include "harness/bridge_harness.h"
#include "support/bridge_process.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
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

TEST(Cli, ListenerThatCannotOpenEndsWithOneLineOnTheErrorStream) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
    } cases[] = {{"address not on this PC", {"--lan-ip", "10.99.0.1", "--port", "18789"}},
                 {"port taken", {"--lan-ip", "10.77.0.1", "--port", "18790"}}};
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 18790});
    for (const auto& c : cases) {
        BridgeProcess bridge(c.args);
        EXPECT_NE(bridge.finish(), 0) << c.why;
        EXPECT_EQ(std::count(bridge.stderr_text.begin(), bridge.stderr_text.end(), '\n'), 1) << bridge.stderr_text;
    }
}

}  // namespace
}  // namespace pistavolo::testing
