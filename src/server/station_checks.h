#pragma once
// The checks that a device is the Station: its public portal and challenge, then its identity with credentials.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace pistavolo {

class StationClient;

// GET /connect must answer 200 with "Pistavolo" in a body of at most 8192 bytes, and GET /device-info without
// credentials must answer 401 with a Basic or Digest challenge. Throws otherwise (StationError, or the
// network failure).
boost::asio::awaitable<void> check_public(StationClient& client, std::string base);

// GET /device-info with `authorization` must answer 200 with a JSON object whose role is "Station" and hardware
// "K310". Returns role, hardware, firmware, device_id and boot_id in that order, null where missing. Throws
// StationError "Authentication rejected" or "Not Station", or the network failure.
boost::asio::awaitable<boost::json::object> check_authenticated(StationClient& client, std::string base,
                                                                std::string authorization);

}  // namespace pistavolo
