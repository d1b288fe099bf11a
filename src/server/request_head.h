#pragma once
// What the HTTP front refuses in a request head before the guard or any route sees it: framing that two
// parsers could read differently (a repeated Host, a transfer coding other than a lone "chunked") and a
// WebSocket opening without a proper key.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pistavolo {

struct RequestHead {
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;  // in arrival order, names as sent

    // How many fields carry this name, compared without regard to case.
    std::size_t count(std::string_view name) const;
    // The value of the first field of that name.
    std::optional<std::string_view> find(std::string_view name) const;
};

// The status that refuses a request for its head, or nothing. Every refusal here ends the connection: after
// a framing the front does not trust, the next bytes cannot be told apart from the body.
//   400: more than one Host field; Transfer-Encoding on HTTP/1.0, next to Content-Length, repeated, empty,
//        or whose final coding is not "chunked";
//   501: a transfer coding other than "chunked" before a final "chunked" (the front decodes no other).
std::optional<int> head_refusal(const RequestHead& head);

// The answer for a Transfer-Encoding value on its own: nothing for "chunked" (any case, surrounding blanks),
// 400 or 501 as above.
std::optional<int> transfer_coding_refusal(std::string_view value);

// A WebSocket opening key: base64 of exactly 16 bytes, written canonically (24 characters, "==" at the end).
bool websocket_key_valid(std::string_view key);

// A WebSocket opening that the front may hand to the library: GET on HTTP/1.1, "websocket" among the
// Upgrade tokens and "upgrade" among the Connection tokens, one valid key and one version field "13".
bool websocket_opening_valid(const RequestHead& head, std::string_view method);

}  // namespace pistavolo
