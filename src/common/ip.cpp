#include "common/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace pistavolo {

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string copy(text);
    IpAddress result;
    in_addr v4{};
    // glibc's inet_pton accepts exactly four decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        result.v4 = ntohl(v4.s_addr);
        return result;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        result.v6 = true;
        std::memcpy(result.bytes6, v6.s6_addr, 16);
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
