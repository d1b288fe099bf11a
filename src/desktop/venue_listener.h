#pragma once
// The bridge's one listener on the venue network, beside the loopback one. A move opens the new listener
// before closing the old, so that a move that fails leaves the old one serving.
#include <optional>
#include <string>

namespace pistavolo {

class HttpServer;

class VenueListener {
public:
    // Listens through `server`, always at `port` (the loopback listener's).
    VenueListener(HttpServer& server, unsigned short port) : server_(server), port_(port) {}

    // Listens on `address` (IPv4 text) instead of the current venue address; nothing or an empty text closes
    // the venue listener. The current address again changes nothing. Throws boost::system::system_error
    // when the address cannot be listened on, and then nothing has changed. Connections already accepted
    // stay open either way.
    void move_to(const std::optional<std::string>& address);

    // The address listened on, in dotted-decimal form; nothing while there is no venue listener.
    const std::optional<std::string>& address() const { return address_; }

private:
    HttpServer& server_;
    unsigned short port_;
    std::optional<std::string> address_;
};

}  // namespace pistavolo
