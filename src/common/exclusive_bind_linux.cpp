// Linux: SO_REUSEADDR only lets a restarted program bind over its old connections in TIME_WAIT; any other
// listener on the port, wildcard or not, still makes the bind fail.
#include "common/exclusive_bind.h"

#include "common/descriptor.h"

namespace pistavolo {

void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (!error) keep_from_children(acceptor.native_handle());
    if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
}

bool port_taken(const boost::system::error_code& error) { return error == boost::asio::error::address_in_use; }

std::chrono::milliseconds rebind_patience() { return std::chrono::milliseconds(0); }

}  // namespace pistavolo
