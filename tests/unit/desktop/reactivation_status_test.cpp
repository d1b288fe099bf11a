#include "desktop/reactivation.h"

#include <gtest/gtest.h>

#include <string>

namespace pistavolo {
namespace {

constexpr std::string_view token = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo";

struct Case {
    const char* name;
    std::string head;
    int status;
};

std::string head_with(std::string_view request_line, std::string_view header_lines) {
    return std::string(request_line) + "\r\n" + std::string(header_lines) + "\r\n";
}

const std::string bearer = "Authorization: Bearer " + std::string(token) + "\r\n";

TEST(ReactivationStatus, AnswersEachRequestHead) {
    const Case cases[] = {
        {"accepted", head_with("POST /open HTTP/1.0", bearer), 204},
        {"HTTP/1.1 and other headers", head_with("POST /open HTTP/1.1", "Host: 127.0.0.1:4000\r\n" + bearer), 204},
        {"header name in any case, blanks around the value",
         head_with("POST /open HTTP/1.0", "aUTHORIZATION: \t Bearer " + std::string(token) + " \r\n"), 204},
        {"first Authorization header counts", head_with("POST /open HTTP/1.0", bearer + "Authorization: x\r\n"), 204},
        {"no Authorization header", head_with("POST /open HTTP/1.0", "Host: 127.0.0.1\r\n"), 403},
        {"empty Authorization header", head_with("POST /open HTTP/1.0", "Authorization:\r\n"), 403},
        {"wrong token", head_with("POST /open HTTP/1.0", "Authorization: Bearer wrong\r\n"), 403},
        {"token one character short",
         head_with("POST /open HTTP/1.0", "Authorization: Bearer " + std::string(token.substr(1)) + "\r\n"), 403},
        {"token with extra character",
         head_with("POST /open HTTP/1.0", "Authorization: Bearer " + std::string(token) + "x\r\n"), 403},
        {"scheme in lower case",
         head_with("POST /open HTTP/1.0", "Authorization: bearer " + std::string(token) + "\r\n"), 403},
        {"token without scheme", head_with("POST /open HTTP/1.0", "Authorization: " + std::string(token) + "\r\n"),
         403},
        {"non-ASCII in the header",
         head_with("POST /open HTTP/1.0", "Authorization: Bearer " + std::string(token) + "\xc3\xa9\r\n"), 403},
        {"similar header name",
         head_with("POST /open HTTP/1.0", "X-Authorization: Bearer " + std::string(token) + "\r\n"), 403},
        {"header only in the body", head_with("POST /open HTTP/1.0", "\r\n" + bearer), 403},
        {"query added", head_with("POST /open?x HTTP/1.0", bearer), 403},
        {"empty query", head_with("POST /open? HTTP/1.0", bearer), 403},
        {"trailing slash", head_with("POST /open/ HTTP/1.0", bearer), 403},
        {"other case", head_with("POST /OPEN HTTP/1.0", bearer), 403},
        {"absolute target", head_with("POST http://127.0.0.1/open HTTP/1.0", bearer), 403},
        {"no version", head_with("POST /open", bearer), 403},
        {"not HTTP", head_with("POST /open SPDY/3", bearer), 403},
        {"GET", head_with("GET /open HTTP/1.0", bearer), 501},
        {"HEAD", head_with("HEAD /open HTTP/1.0", bearer), 501},
        {"PUT", head_with("PUT /open HTTP/1.0", bearer), 501},
        {"method in lower case", head_with("post /open HTTP/1.0", bearer), 501},
        {"empty request", "\r\n\r\n", 501},
    };
    for (const auto& c : cases) EXPECT_EQ(reactivation_status(c.head, token), c.status) << c.name;
}

}  // namespace
}  // namespace pistavolo
