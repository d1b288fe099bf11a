#include "server/station_address.h"

#include "common/ip.h"
#include "server/station_error.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace pistavolo {

namespace {

struct Authority {
    std::string_view host;        // as typed, brackets removed
    std::string_view typed_host;  // as typed, with brackets
    std::optional<std::string_view> port;
};

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equals_lower(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Splits "host[:port]" or "[v6][:port]"; nothing when the brackets do not pair up.
std::optional<Authority> split_authority(std::string_view authority) {
    Authority result;
    std::string_view after_host;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = authority.substr(1, close - 1);
        result.typed_host = authority.substr(0, close + 1);
        after_host = authority.substr(close + 1);
        if (!after_host.empty() && after_host.front() != ':') return std::nullopt;
    } else {
        auto colon = authority.find(':');
        result.host = authority.substr(0, colon);
        result.typed_host = result.host;
        if (colon != std::string_view::npos) after_host = authority.substr(colon);
    }
    if (!after_host.empty()) result.port = after_host.substr(1);
    return result;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string station_address(std::string_view typed, bool allow_loopback) {
    std::string_view text = trim(typed);

    // Scheme, then "//" and the authority up to the path, query or fragment.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || !equals_lower(text.substr(0, colon), "http") ||
        text.substr(colon + 1, 2) != "//") {
        throw StationError(station_failure::not_plain_address);
    }
    std::string_view rest = text.substr(colon + 3);
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    auto fragment_start = tail.find('#');
    std::string_view fragment = fragment_start == std::string_view::npos ? std::string_view{}
                                                                         : tail.substr(fragment_start + 1);
    tail = tail.substr(0, fragment_start);
    auto query_start = tail.find('?');
    std::string_view query = query_start == std::string_view::npos ? std::string_view{} : tail.substr(query_start + 1);
    std::string_view path = tail.substr(0, query_start);

    // An empty "user:password@" carries no credentials; anything in it does.
    auto at = authority.rfind('@');
    bool credentials = at != std::string_view::npos && authority.substr(0, at) != "" &&
                       authority.substr(0, at) != ":";
    if (credentials || (path != "" && path != "/") || !query.empty() || !fragment.empty()) {
        throw StationError(station_failure::not_plain_address);
    }
    if (at != std::string_view::npos) authority = authority.substr(at + 1);

    auto parts = split_authority(authority);
    if (!parts) throw StationError(station_failure::not_private);
    bool bracketed = parts->typed_host.size() != parts->host.size();
    auto address = parse_ip(parts->host);
    if (!address || address->v6 != bracketed) throw StationError(station_failure::not_private);
    bool allowed = (!address->v6 && is_private_ipv4(address->v4)) || (allow_loopback && is_loopback(*address));
    if (!allowed) throw StationError(station_failure::not_private);

    std::string base = "http://";
    base += parts->typed_host;
    if (parts->port) {
        if (!parse_port(*parts->port)) throw StationError(station_failure::invalid_port);
        base += ':';
        base += *parts->port;
    }
    return base;
}

std::string_view station_authority(std::string_view base) {
    auto start = base.find("://");
    return start == std::string_view::npos ? base : base.substr(start + 3);
}

std::string station_host(std::string_view base) {
    auto parts = split_authority(station_authority(base));
    return parts ? std::string(parts->host) : std::string();
}

std::uint16_t station_port(std::string_view base) {
    auto parts = split_authority(station_authority(base));
    if (!parts || !parts->port) return 80;
    auto port = parse_port(*parts->port);
    if (!port) throw StationError(station_failure::invalid_port);
    return *port;
}

}  // namespace pistavolo
