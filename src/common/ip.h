#pragma once
// IP address helpers shared by the request guard, the Station address check and interface discovery.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pistavolo {

struct IpAddress {
    bool v6 = false;
    std::uint32_t v4 = 0;           // host byte order, when !v6
    unsigned char bytes6[16] = {};  // when v6
};

// Parses the plain textual form only: dotted decimal without leading zeros, or IPv6 without brackets.
std::optional<IpAddress> parse_ip(std::string_view text);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private_ipv4(std::uint32_t address);
// 127.0.0.0/8 or ::1.
bool is_loopback(const IpAddress& address);
std::string format_ipv4(std::uint32_t address);

}  // namespace pistavolo
