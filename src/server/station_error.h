#pragma once
// Failures of the exchanges with the Station. Their texts are internal: every caller turns a failure into an
// answer of its own, so no user ever reads them.
#include <stdexcept>

namespace pistavolo {

struct StationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace station_failure {
inline constexpr const char* response_too_large = "Station response exceeds limit";
inline constexpr const char* not_plain_address = "Use http://PRIVATE-IP/ without credentials";
inline constexpr const char* not_private = "Station must use a private IPv4 address";
inline constexpr const char* invalid_port = "Invalid port";
inline constexpr const char* no_portal = "Public Pistavolo portal not detected";
inline constexpr const char* no_challenge = "Expected authenticated Station API challenge not found";
inline constexpr const char* redirect = "Station redirects are forbidden";
inline constexpr const char* authentication_rejected = "Authentication rejected";
inline constexpr const char* not_station = "Not Station";
}  // namespace station_failure

}  // namespace pistavolo
