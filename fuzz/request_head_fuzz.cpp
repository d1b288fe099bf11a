// Request heads as the HTTP front receives them: the library's parser reads the bytes, then the front's own
// checks decide. Whatever the checks let through, the parser must frame the same way the checks read it, or
// a body could hide a second request.
#include "fuzz_check.h"

#include "server/request_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

using namespace pistavolo;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) return 0;

    const auto& message = parser.get();
    RequestHead head;
    head.version = message.version();
    for (const auto& field : message) head.fields.emplace_back(field.name_string(), field.value());

    const auto refusal = head_refusal(head);
    if (refusal) {
        FUZZ_REQUIRE(*refusal == 400 || *refusal == 501);
        return 0;
    }
    FUZZ_REQUIRE(head.count("Host") <= 1);
    // A coding is let through only as the one framing both readings agree on: a lone, final "chunked".
    const bool coded = head.count("Transfer-Encoding") != 0;
    FUZZ_REQUIRE(coded == parser.chunked());
    if (coded) FUZZ_REQUIRE(head.count("Content-Length") == 0 && head.version == 11);

    // An opening the front passes on is one the library accepts without writing an answer of its own.
    if (websocket_opening_valid(head, std::string_view(message.method_string()))) {
        FUZZ_REQUIRE(boost::beast::websocket::is_upgrade(message));
        FUZZ_REQUIRE(head.find("Sec-WebSocket-Key")->size() == 24);
    }
    return 0;
}
