#include "server/host_header.h"

#include "common/ip.h"

#include <algorithm>

namespace pistavolo {

namespace {

std::optional<unsigned> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return out;
}

}  // namespace

std::optional<HostAndPort> parse_host_header(std::string_view value) {
    auto authority = value.substr(0, value.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view after_host;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto address = parse_ip(host);
        if (!address || !address->v6) return std::nullopt;
        after_host = authority.substr(close + 1);
    } else {
        if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (after_host.empty() || after_host.front() != ':') return std::nullopt;
    auto port = parse_port(after_host.substr(1));
    if (!port) return std::nullopt;
    return HostAndPort{lower(host), *port};
}

}  // namespace pistavolo
