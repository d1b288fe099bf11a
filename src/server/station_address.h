#pragma once
// The Station's base address: "http://" and a private IPv4 address with an optional port.
#include <cstdint>
#include <string>
#include <string_view>

namespace pistavolo {

// Checks an address typed by the operator and returns its base address, for example "http://192.168.4.1" or
// "http://10.0.0.7:8080" (no trailing slash, host and port as typed). Throws StationError when the text is not
// a plain http URL without credentials, path, query or fragment, when the host is not a private IPv4 address
// (or, with `allow_loopback`, a loopback address), or when the port is outside 1 to 65535.
std::string station_address(std::string_view typed, bool allow_loopback);

// The host and port of a base address as written there: "http://10.0.0.7:8080" gives "10.0.0.7:8080".
std::string_view station_authority(std::string_view base);
// The host of a base address without scheme, brackets or port: "http://10.0.0.7:8080" gives "10.0.0.7".
std::string station_host(std::string_view base);
// The port of a base address, 80 when it names none.
std::uint16_t station_port(std::string_view base);

}  // namespace pistavolo
