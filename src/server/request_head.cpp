#include "server/request_head.h"

#include <algorithm>

namespace pistavolo {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The non-empty elements of a comma-separated list, without their surrounding blanks.
std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> elements;
    for (;;) {
        auto comma = value.find(',');
        auto element = trimmed(value.substr(0, comma));
        if (!element.empty()) elements.push_back(element);
        if (comma == std::string_view::npos) return elements;
        value.remove_prefix(comma + 1);
    }
}

bool list_has(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    auto elements = list_elements(*value);
    return std::any_of(elements.begin(), elements.end(), [&](auto element) { return same_name(element, token); });
}

}  // namespace

std::size_t RequestHead::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& field) { return same_name(field.first, name); }));
}

std::optional<std::string_view> RequestHead::find(std::string_view name) const {
    for (const auto& field : fields) {
        if (same_name(field.first, name)) return std::string_view(field.second);
    }
    return std::nullopt;
}

std::optional<int> transfer_coding_refusal(std::string_view value) {
    auto codings = list_elements(value);
    // Without a final "chunked" the body's end cannot be found.
    if (codings.empty() || !same_name(codings.back(), "chunked")) return 400;
    if (codings.size() == 1) return std::nullopt;
    bool chunked_twice = std::any_of(codings.begin(), codings.end() - 1,
                                     [](auto coding) { return same_name(coding, "chunked"); });
    // Chunked twice is malformed; any other coding is one this server cannot undo.
    return chunked_twice ? 400 : 501;
}

std::optional<int> head_refusal(const RequestHead& head) {
    if (head.count("Host") > 1) return 400;
    auto codings = head.count("Transfer-Encoding");
    if (codings == 0) return std::nullopt;
    if (codings > 1 || head.version < 11 || head.count("Content-Length") > 0) return 400;
    return transfer_coding_refusal(*head.find("Transfer-Encoding"));
}

bool websocket_key_valid(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 16 bytes are 22 characters, the last of them carrying only 2 bits, and two padding characters.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    if (key.substr(0, 22).find_first_not_of(alphabet) != std::string_view::npos) return false;
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

bool websocket_opening_valid(const RequestHead& head, std::string_view method) {
    return method == "GET" && head.version == 11 && list_has(head.find("Upgrade"), "websocket") &&
           list_has(head.find("Connection"), "upgrade") && head.count("Sec-WebSocket-Key") == 1 &&
           websocket_key_valid(*head.find("Sec-WebSocket-Key")) && head.count("Sec-WebSocket-Version") == 1 &&
           head.find("Sec-WebSocket-Version") == "13";
}

}  // namespace pistavolo
