// The HTTP front over real sockets: which answers carry the security headers, refusals, body limit, HEAD,
// pages and assets, malformed requests.
#include "harness/bridge_harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace pistavolo::testing {
namespace {

const char* const security_headers[] = {"cache-control", "referrer-policy", "x-content-type-options",
                                        "x-frame-options", "content-security-policy"};

class HttpFrontTest : public ::testing::Test {
protected:
    HttpCall post(const std::string& target, std::string body = "{}") {
        HttpCall call{"POST", target};
        call.origin = same_origin(bridge.port);
        call.body = std::move(body);
        return call;
    }
    BridgeHarness bridge;
};

TEST_F(HttpFrontTest, SecurityHeadersOnHandlerAnswersOnly) {
    struct Case {
        HttpCall call;
        int status;
        std::string body;  // empty: not checked
        bool headers;
    } cases[] = {
        {{"GET", "/"}, 200,
         "Pistavolo PC. Open the application on this PC. Spectators: ask the operator for the session QR.", true},
        {{"GET", bridge.manage_path()}, 200, "", true},
        {{"GET", "/static/app.js"}, 200, "", true},
        {{"GET", "/static/index.html"}, 404, "404: Not Found", false},
        {{"GET", "/nothing"}, 404, "404: Not Found", false},
        {{"GET", bridge.manage_path() + "/"}, 404, "404: Not Found", false},
        {{"PUT", "/", std::nullopt, same_origin(bridge.port)}, 405, "405: Method Not Allowed", false},
        {{"GET", "/", std::string("127.0.0.1")}, 403, "Unknown Host", false},
        {{"GET", "/manage/wrong"}, 403, "Management only on this PC", false},
        {post(bridge.manage_path() + "/rotate"), 200, R"({"rotated":true})", true},
    };
    for (const auto& c : cases) {
        auto answer = http_request(bridge.port, c.call);
        EXPECT_EQ(answer.status, c.status) << c.call.method << " " << c.call.target;
        if (!c.body.empty()) EXPECT_EQ(answer.body, c.body) << c.call.target;
        for (const char* header : security_headers) {
            EXPECT_EQ(answer.has(header), c.headers) << header << " on " << c.call.method << " " << c.call.target;
        }
    }
}

TEST_F(HttpFrontTest, PagesAndAssetsHaveTheirContentTypes) {
    struct Case {
        std::string target;
        std::string type;
    } cases[] = {{bridge.manage_path(), "text/html; charset=utf-8"},
                 {bridge.session_path(), "text/html; charset=utf-8"},
                 {"/static/app.js", "text/javascript; charset=utf-8"},
                 {"/static/qr-code.js", "text/javascript; charset=utf-8"},
                 {"/static/app.css", "text/css; charset=utf-8"},
                 {"/static/pistavolo-brand.svg", "image/svg+xml"},
                 {"/static/stay-awake.mp4", "video/mp4"},
                 {"/static/stay-awake.webm", "video/webm"}};
    for (const auto& c : cases) {
        auto answer = http_request(bridge.port, {"GET", c.target});
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.headers["content-type"], c.type) << c.target;
        EXPECT_FALSE(answer.body.empty()) << c.target;
    }
    EXPECT_EQ(http_request(bridge.port, {"GET", bridge.manage_path()}).body,
              http_request(bridge.port, {"GET", bridge.session_path()}).body);
}

TEST_F(HttpFrontTest, AssetsAnswerOneByteRangeAsMediaPlayersAskForIt) {
    const std::string whole = http_request(bridge.port, {"GET", "/static/stay-awake.mp4"}).body;
    ASSERT_GT(whole.size(), 100u);
    const std::string size = std::to_string(whole.size());
    struct Case {
        std::string range;
        int status;
        std::string content_range;  // empty: none
        std::string body;
    } cases[] = {
        {"bytes=0-1", 206, "bytes 0-1/" + size, whole.substr(0, 2)},  // Safari's first request for a video
        {"bytes=10-", 206, "bytes 10-" + std::to_string(whole.size() - 1) + "/" + size, whole.substr(10)},
        {"bytes=-5", 206, "bytes " + std::to_string(whole.size() - 5) + "-" + std::to_string(whole.size() - 1) + "/" + size,
         whole.substr(whole.size() - 5)},
        {"bytes=0-1,4-5", 200, "", whole},  // several ranges, or one outside the file: the whole file
        {"bytes=" + size + "-", 200, "", whole},
    };
    for (const auto& c : cases) {
        HttpCall call{"GET", "/static/stay-awake.mp4"};
        call.range = c.range;
        auto answer = http_request(bridge.port, call);
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.has("content-range"), !c.content_range.empty()) << c.range;
        if (!c.content_range.empty()) EXPECT_EQ(answer.headers["content-range"], c.content_range) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
        EXPECT_EQ(answer.headers["accept-ranges"], "bytes") << c.range;
        EXPECT_EQ(answer.headers["content-type"], "video/mp4") << c.range;
        EXPECT_TRUE(answer.has("content-security-policy")) << c.range;
    }
}

TEST_F(HttpFrontTest, HeadAnswersLikeGetWithoutTheBody) {
    HttpCall head{"HEAD", "/static/app.css"};
    head.origin = same_origin(bridge.port);
    auto answer = http_request(bridge.port, head);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(answer.headers["content-length"],
              std::to_string(http_request(bridge.port, {"GET", "/static/app.css"}).body.size()));
}

TEST_F(HttpFrontTest, BodyOverTheLimitIsRefusedWhenTheHandlerReadsIt) {
    auto answer = http_request(bridge.port, post(bridge.manage_path() + "/probe", std::string(4097, 'x')));
    EXPECT_EQ(answer.status, 413);
    EXPECT_FALSE(answer.has("content-security-policy"));
    // The refused probe still counted for the spacing of probes.
    auto next = http_request(bridge.port, post(bridge.manage_path() + "/probe", R"({"url": "http://127.0.0.1:1"})"));
    EXPECT_EQ(next.status, 429);
    EXPECT_EQ(next.body, "429: Too Many Requests");
}

TEST_F(HttpFrontTest, ManagementLooksAtThePeerAddressNotTheHost) {
    BridgeHarness venue{HarnessOptions{{"10.77.0.1"}}};
    // A caller on loopback whose Host names the venue address is still local; the check is the peer address.
    HttpCall call{"GET", venue.manage_path(), "10.77.0.1:" + std::to_string(venue.port)};
    EXPECT_EQ(http_request(venue.port, call).status, 200);
}

TEST_F(HttpFrontTest, MalformedRequestGetsBadRequestAndTheConnectionCloses) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), bridge.port});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET / HT\x01TP/1.1\r\nHost: x\r\n\r\n")));
    std::string received;
    boost::system::error_code ec;
    char chunk[512];
    for (;;) {
        auto n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        received.append(chunk, n);
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 400", 0), 0u) << received;
    EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace pistavolo::testing
