#include "desktop/venue_listener.h"

#include "server/http_server.h"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>

namespace pistavolo {

void VenueListener::move_to(const std::optional<std::string>& requested) {
    std::optional<std::string> address;
    // The canonical form, so that the listener is found again by the text it reports.
    if (requested && !requested->empty()) address = boost::asio::ip::make_address_v4(*requested).to_string();
    if (address == address_) return;
    if (address) server_.listen(*address, port_);
    auto previous = std::exchange(address_, address);
    if (previous) server_.stop_listening(*previous);
}

}  // namespace pistavolo
