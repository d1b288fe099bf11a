#include "common/ip.h"

#include <cstring>

namespace pistavolo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four decimal parts of 0..255 without leading zeros. Written here rather than left to the OS, whose
// parsers disagree (Windows' accepts fewer parts, octal and hexadecimal).
std::optional<std::uint32_t> dotted_quad(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && is_digit(text[digits])) {
            if (digits == 3 || (digits == 1 && text[0] == '0')) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        address = address << 8 | value;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

// RFC 4291 text: up to eight groups of 1..4 hex digits, one "::" for a run of zero groups, and the last 32
// bits optionally as a dotted quad. No zone, no brackets.
bool ipv6_bytes(std::string_view text, unsigned char (&bytes)[16]) {
    unsigned char parsed[16] = {};
    int groups = 0;
    int gap = -1;  // group index where "::" stands
    if (text.starts_with("::")) {
        gap = 0;
        text.remove_prefix(2);
    } else if (text.starts_with(":")) {
        return false;
    }
    while (!text.empty()) {
        if (groups == 8) return false;
        std::size_t length = 0;
        unsigned value = 0;
        while (length < text.size() && hex_value(text[length]) >= 0) {
            if (length == 4) return false;
            value = value << 4 | static_cast<unsigned>(hex_value(text[length]));
            ++length;
        }
        if (length < text.size() && text[length] == '.') {
            // The embedded IPv4 address ends the text and fills two groups.
            const auto quad = dotted_quad(text);
            if (!quad || groups > 6) return false;
            for (int k = 0; k < 4; ++k) parsed[groups * 2 + k] = static_cast<unsigned char>(*quad >> (24 - 8 * k));
            groups += 2;
            text = {};
            break;
        }
        if (length == 0) return false;
        parsed[groups * 2] = static_cast<unsigned char>(value >> 8);
        parsed[groups * 2 + 1] = static_cast<unsigned char>(value);
        ++groups;
        text.remove_prefix(length);
        if (text.empty()) break;
        if (text.starts_with("::")) {
            if (gap >= 0) return false;
            gap = groups;
            text.remove_prefix(2);
        } else if (text.front() == ':') {
            text.remove_prefix(1);
            if (text.empty()) return false;
        } else {
            return false;
        }
    }
    if (gap < 0 ? groups != 8 : groups > 7) return false;
    std::memset(bytes, 0, 16);
    const int tail = groups - (gap < 0 ? groups : gap);
    const int head = groups - tail;
    std::memcpy(bytes, parsed, static_cast<std::size_t>(head * 2));
    std::memcpy(bytes + 16 - tail * 2, parsed + head * 2, static_cast<std::size_t>(tail * 2));
    return true;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    IpAddress result;
    if (auto v4 = dotted_quad(text)) {
        result.v4 = *v4;
        return result;
    }
    if (ipv6_bytes(text, result.bytes6)) {
        result.v6 = true;
        return result;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    auto address = parse_ip(text);
    if (!address || address->v6) return std::nullopt;
    return address->v4;
}

bool is_private_ipv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

bool is_loopback(const IpAddress& address) {
    if (!address.v6) return (address.v4 >> 24) == 127;
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address.bytes6, loopback6, 16) == 0;
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
           "." + std::to_string(a & 255);
}

}  // namespace pistavolo
