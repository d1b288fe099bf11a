// Management rights, roles and the hello message.
#include "server/bridge.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace pistavolo {
namespace {

class TokensTest : public ::testing::Test {
protected:
    Request request(std::string path, std::string token, std::string remote = "127.0.0.1") {
        Request r;
        r.method = "GET";
        r.path = std::move(path);
        r.params["token"] = std::move(token);
        r.remote_address = std::move(remote);
        return r;
    }
    int refusal(const std::function<void()>& check, std::string& text) {
        try {
            check();
        } catch (const HttpError& error) {
            text = error.what();
            return error.status();
        }
        return 0;
    }

    asio::io_context io;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Bridge bridge{{"192.168.1.20"}, 8787, 10, false, false, {}, {io.get_executor(), clock}};
};

TEST_F(TokensTest, ManagementNeedsLoopbackCallerAndAdminToken) {
    struct Case {
        const char* why;
        std::string remote;
        std::string token;
        bool allowed;
    } cases[] = {
        {"loopback and admin token", "127.0.0.1", bridge.admin_token, true},
        {"other loopback address", "127.0.0.5", bridge.admin_token, true},
        {"ipv6 loopback", "::1", bridge.admin_token, true},
        {"venue address with the right token", "192.168.1.20", bridge.admin_token, false},
        {"wrong token", "127.0.0.1", bridge.viewer_token, false},
        {"token with one more character", "127.0.0.1", bridge.admin_token + "A", false},
        {"token cut short", "127.0.0.1", bridge.admin_token.substr(1), false},
        {"non-ASCII token", "127.0.0.1", "\xc3\xa9" + bridge.admin_token.substr(2), false},
        {"empty token", "127.0.0.1", "", false},
        {"unknown caller", "", bridge.admin_token, false},
        {"unparsable caller", "localhost", bridge.admin_token, false},
    };
    for (const auto& c : cases) {
        std::string text;
        int status = refusal([&] { bridge.management(request("/manage/x/probe", c.token, c.remote)); }, text);
        if (c.allowed) {
            EXPECT_EQ(status, 0) << c.why;
        } else {
            EXPECT_EQ(status, 403) << c.why;
            EXPECT_EQ(text, "Management only on this PC") << c.why;
        }
    }
}

TEST_F(TokensTest, AuthorizeGivesTheRoleOfThePath) {
    EXPECT_EQ(bridge.authorize(request("/manage/x", bridge.admin_token)), "operator");
    EXPECT_EQ(bridge.authorize(request("/session/x", bridge.viewer_token, "10.1.2.3")), "viewer");

    std::string text;
    EXPECT_EQ(refusal([&] { bridge.authorize(request("/session/x", bridge.admin_token)); }, text), 403);
    EXPECT_EQ(text, "Session expired");
    EXPECT_EQ(refusal([&] { bridge.authorize(request("/manage/x", bridge.viewer_token)); }, text), 403);
    EXPECT_EQ(text, "Management only on this PC");
    EXPECT_EQ(refusal([&] { bridge.authorize(request("/session/x", "\xff" + bridge.viewer_token)); }, text), 403);
    EXPECT_EQ(text, "Session expired");
}

TEST_F(TokensTest, ViewerTokenEndsAtItsDeadline) {
    clock->advance(Bridge::session_seconds - 0.001);
    EXPECT_EQ(bridge.authorize(request("/session/x", bridge.viewer_token)), "viewer");
    clock->advance(0.001);
    std::string text;
    EXPECT_EQ(refusal([&] { bridge.authorize(request("/session/x", bridge.viewer_token)); }, text), 403);
    EXPECT_EQ(text, "Session expired");
}

TEST_F(TokensTest, HelloForEachRole) {
    EXPECT_EQ(boost::json::serialize(bridge.hello("viewer")),
              R"({"type":"hello","role":"viewer","session_url":null,"session_hours":null})");
    EXPECT_EQ(boost::json::serialize(bridge.hello("operator")),
              R"({"type":"hello","role":"operator","session_url":"http://192.168.1.20:8787/session/)" +
                  bridge.viewer_token + R"(","session_hours":12})");
    bridge.selected_address.reset();
    EXPECT_EQ(boost::json::serialize(bridge.hello("operator")),
              R"({"type":"hello","role":"operator","session_url":null,"session_hours":12})");
}

}  // namespace
}  // namespace pistavolo
