#pragma once
// Reading a Host header value as the authority of an http URL.
#include <optional>
#include <string>
#include <string_view>

namespace pistavolo {

struct HostAndPort {
    std::string host;  // lower-cased; an IPv6 literal without its brackets
    unsigned port;
};

// The host and port of a Host value; nothing when the value cannot be read as an authority or has no valid
// decimal port within 0..65535.
std::optional<HostAndPort> parse_host_header(std::string_view value);

}  // namespace pistavolo
