// Exact routes with one-segment parameters, 404 and 405 refusals, HEAD on GET routes.
#include "server/router.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

struct RouteCase {
    std::string method;
    std::string path;
    std::string handler;  // "" for a refusal
    int refusal;
    std::string token;
};

TEST(Router, MatchesExactlyWithOneSegmentParameters) {
    Router router;
    auto named = [](std::string name) {
        return [name](Request&) -> asio::awaitable<Response> { co_return Response::text(name); };
    };
    router.add("GET", "/", named("root"));
    router.add("GET", "/manage/{token}", named("page"));
    router.add("GET", "/manage/{token}/ws", named("websocket"));
    router.add("POST", "/manage/{token}/probe", named("probe"));
    router.add("GET", "/manage/{token}/network", named("network_status"));
    router.add("POST", "/manage/{token}/network", named("select_network"));

    const RouteCase cases[] = {
        {"GET", "/", "root", 0, ""},
        {"HEAD", "/", "root", 0, ""},
        {"GET", "/manage/abc", "page", 0, "abc"},
        {"GET", "/manage/a%2Fb%20c", "page", 0, "a/b c"},
        {"GET", "/manage/%C3%A9", "page", 0, "\xc3\xa9"},
        {"HEAD", "/manage/abc/ws", "websocket", 0, "abc"},
        {"GET", "/manage/abc/network", "network_status", 0, "abc"},
        {"POST", "/manage/abc/network", "select_network", 0, "abc"},
        {"GET", "/manage/abc/", "", 404, ""},
        {"GET", "/manage/", "", 404, ""},
        {"GET", "/manage//ws", "", 404, ""},
        {"GET", "/manage/a/b", "", 404, ""},
        {"GET", "/manage/%zz", "", 404, ""},
        {"GET", "/nothing", "", 404, ""},
        {"GET", "", "", 404, ""},
        {"GET", "/manage/abc/probe", "", 405, ""},
        {"DELETE", "/manage/abc/network", "", 405, ""},
        {"POST", "/", "", 405, ""},
        {"HEAD", "/manage/abc/probe", "", 405, ""},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        Request request;
        request.method = c.method;
        request.path = c.path;
        auto handler = router.route(request);
        try {
            auto response = testing::run_task(io, handler(request));
            EXPECT_EQ(response.body, c.handler) << c.method << " " << c.path;
            EXPECT_EQ(request.param("token"), c.token) << c.method << " " << c.path;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), c.refusal) << c.method << " " << c.path;
            EXPECT_EQ(std::string(error.what()), c.refusal == 404 ? "404: Not Found" : "405: Method Not Allowed");
        }
    }
}

}  // namespace
}  // namespace pistavolo
