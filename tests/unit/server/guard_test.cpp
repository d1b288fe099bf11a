// The request guard: Host, Origin and same-origin rules, and the management lock around management POSTs.
#include "server/bridge.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

struct GuardCase {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;  // 200: the handler was reached
    std::string text;
    bool repeated_origin = false;
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {
protected:
    asio::io_context io;
    Bridge bridge{{"192.168.1.20"}, 8787, 10, false, false, {}, {io.get_executor()}};
};

const std::string same = "http://127.0.0.1:8787";

const GuardCase guard_cases[] = {
    {"loopback_address", "GET", "/", "127.0.0.1:8787", {}, 200, ""},
    {"localhost", "GET", "/", "localhost:8787", {}, 200, ""},
    {"localhost_upper_case", "GET", "/", "LOCALHOST:8787", {}, 200, ""},
    {"ipv6_loopback", "GET", "/", "[::1]:8787", {}, 200, ""},
    {"venue_address", "GET", "/", "192.168.1.20:8787", {}, 200, ""},
    {"userinfo_dropped", "GET", "/", "someone@127.0.0.1:8787", {}, 200, ""},
    {"path_after_authority", "GET", "/", "127.0.0.1:8787/x", {}, 200, ""},
    {"leading_zero_port", "GET", "/", "127.0.0.1:08787", {}, 200, ""},
    {"no_port", "GET", "/", "localhost", {}, 403, "Unknown Host"},
    {"ipv6_no_port", "GET", "/", "[::1]", {}, 403, "Unknown Host"},
    {"default_port_80", "GET", "/", "127.0.0.1:80", {}, 403, "Unknown Host"},
    {"port_not_decimal", "GET", "/", "127.0.0.1:abc", {}, 403, "Unknown Host"},
    {"port_signed", "GET", "/", "127.0.0.1:+8787", {}, 403, "Unknown Host"},
    {"port_empty", "GET", "/", "127.0.0.1:", {}, 403, "Unknown Host"},
    {"port_out_of_range", "GET", "/", "127.0.0.1:99999", {}, 403, "Unknown Host"},
    {"unbalanced_bracket", "GET", "/", "[::1:8787", {}, 403, "Unknown Host"},
    {"stray_bracket", "GET", "/", "::1]:8787", {}, 403, "Unknown Host"},
    {"brackets_around_ipv4", "GET", "/", "[127.0.0.1]:8787", {}, 403, "Unknown Host"},
    {"long_form_ipv6_loopback", "GET", "/", "[0:0:0:0:0:0:0:1]:8787", {}, 403, "Unknown Host"},
    {"other_pc_address", "GET", "/", "10.0.0.9:8787", {}, 403, "Unknown Host"},
    {"missing_host", "GET", "/", std::nullopt, {}, 403, "Unknown Host"},
    {"empty_host", "GET", "/", "", {}, 403, "Unknown Host"},
    {"binary_host", "GET", "/", std::string("127.0.0.1\0:8787", 15), {}, 403, "Unknown Host"},
    {"origin_matches", "GET", "/static/app.js", "127.0.0.1:8787", same, 200, ""},
    {"origin_by_meaning_only", "GET", "/static/app.js", "127.0.0.1:8787", "http://localhost:8787", 403,
     "Foreign Origin"},
    {"empty_origin_on_get", "GET", "/", "127.0.0.1:8787", "", 200, ""},
    {"post_without_origin", "POST", "/manage/t/rotate", "127.0.0.1:8787", {}, 403, "Same-origin browser required"},
    {"post_with_empty_origin", "POST", "/manage/t/rotate", "127.0.0.1:8787", "", 403,
     "Same-origin browser required"},
    {"post_same_origin", "POST", "/manage/t/rotate", "127.0.0.1:8787", same, 200, ""},
    {"head_without_origin", "HEAD", "/", "127.0.0.1:8787", {}, 403, "Same-origin browser required"},
    {"websocket_without_origin", "GET", "/session/t/ws", "127.0.0.1:8787", {}, 403,
     "Same-origin browser required"},
    {"websocket_same_origin", "GET", "/session/t/ws", "127.0.0.1:8787", same, 200, ""},
    {"repeated_same_origin", "POST", "/manage/t/rotate", "127.0.0.1:8787", same, 403, "Foreign Origin", true},
    {"repeated_origin_on_websocket", "GET", "/session/t/ws", "127.0.0.1:8787", same, 403, "Foreign Origin", true},
    {"repeated_origin_on_get", "GET", "/", "127.0.0.1:8787", "", 403, "Foreign Origin", true},
    {"host_checked_before_repeated_origin", "GET", "/", "evil.example:8787", same, 403, "Unknown Host", true},
    {"host_checked_before_origin", "POST", "/", "evil.example:8787", "http://evil.example:8787", 403,
     "Unknown Host"},
};

TEST_P(GuardTest, AdmitsOrRefuses) {
    const auto& c = GetParam();
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.host = c.host;
    request.origin = c.origin;
    request.repeated_origin = c.repeated_origin;
    bool reached = false;
    Handler handler = [&](Request&) -> asio::awaitable<Response> {
        reached = true;
        co_return Response::text("ok");
    };
    try {
        auto response = testing::run_task(io, bridge.guard(request, handler));
        EXPECT_EQ(c.status, 200);
        EXPECT_TRUE(reached);
        EXPECT_EQ(response.headers.size(), 5u);
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_FALSE(reached) << "a refusal must never reach the handler";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GuardTest, ::testing::ValuesIn(guard_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuardLock, ManagementPostsRunUnderTheManagementLockAndNothingElseDoes) {
    asio::io_context io;
    Bridge bridge{{}, 8787, 10, false, false, {}, {io.get_executor()}};
    struct Case {
        std::string method, path;
        bool locked;
    } cases[] = {{"POST", "/manage/t/probe", true},
                 {"POST", "/manage/t/unlisted", true},
                 // The firewall change takes the lock itself, around its check and its answer only.
                 {"POST", "/manage/t/firewall", false},
                 {"GET", "/manage/t/network", false},
                 {"POST", "/session/t", false}};
    for (const auto& c : cases) {
        Request request;
        request.method = c.method;
        request.path = c.path;
        request.host = "127.0.0.1:8787";
        request.origin = "http://127.0.0.1:8787";
        bool held = false;
        Handler handler = [&](Request&) -> asio::awaitable<Response> {
            held = bridge.management_lock.locked();
            co_return Response::text("ok");
        };
        testing::run_task(io, bridge.guard(request, handler));
        EXPECT_EQ(held, c.locked) << c.method << " " << c.path;
        EXPECT_FALSE(bridge.management_lock.locked()) << "released after " << c.path;
    }
}

TEST(GuardLock, LockIsReleasedWhenTheHandlerFails) {
    asio::io_context io;
    Bridge bridge{{}, 8787, 10, false, false, {}, {io.get_executor()}};
    Request request;
    request.method = "POST";
    request.path = "/manage/t/connect";
    request.host = "127.0.0.1:8787";
    request.origin = "http://127.0.0.1:8787";
    Handler failing = [](Request&) -> asio::awaitable<Response> { throw HttpError(409, "busy"); };
    EXPECT_THROW(testing::run_task(io, bridge.guard(request, failing)), HttpError);
    EXPECT_FALSE(bridge.management_lock.locked());
}

TEST(BridgeConstruction, ClientLimitOutsideTwoToTenIsRefused) {
    asio::io_context io;
    for (int limit : {1, 11, 0, -1}) {
        try {
            Bridge bridge{{}, 8787, limit, false, false, {}, {io.get_executor()}};
            ADD_FAILURE() << "accepted " << limit;
        } catch (const BridgeConfigError& error) {
            EXPECT_STREQ(error.what(), "Use 2..10 clients including one operator");
        }
    }
    for (int limit : {2, 10}) EXPECT_NO_THROW((Bridge{{}, 8787, limit, false, false, {}, {io.get_executor()}}));
}

TEST(BridgeConstruction, TokensAreFreshBase64UrlSecrets) {
    asio::io_context io;
    Bridge first{{}, 8787, 10, false, false, {}, {io.get_executor()}};
    Bridge second{{}, 8787, 10, false, false, {}, {io.get_executor()}};
    for (const std::string* token : std::initializer_list<const std::string*>{&first.admin_token, &first.viewer_token}) {
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(token->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(first.admin_token, first.viewer_token);
    EXPECT_NE(first.admin_token, second.admin_token);
}

TEST(BridgeConstruction, AddressesAndSelection) {
    asio::io_context io;
    Bridge none{{}, 8787, 10, false, false, {}, {io.get_executor()}};
    EXPECT_EQ(none.addresses, (std::set<std::string>{"localhost", "[::1]", "127.0.0.1"}));
    EXPECT_FALSE(none.selected_address);
    Bridge venue{{"192.168.1.20", "10.0.0.3"}, 8787, 10, false, false, {}, {io.get_executor()}};
    EXPECT_EQ(venue.selected_address, "192.168.1.20");
    EXPECT_TRUE(venue.addresses.count("10.0.0.3"));
}

}  // namespace
}  // namespace pistavolo
