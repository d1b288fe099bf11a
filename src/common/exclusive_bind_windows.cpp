// Windows: SO_REUSEADDR there lets a second program bind a port already in use, so it is never set; with
// SO_EXCLUSIVEADDRUSE nobody can bind over our port, and our bind fails when another program listens on it,
// on the same or on the wildcard address.
#include "common/exclusive_bind.h"

#include "common/descriptor.h"

#include <boost/asio/detail/socket_option.hpp>

#include <winsock2.h>

namespace pistavolo {

using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (!error) keep_from_children(acceptor.native_handle());
    if (!error) acceptor.set_option(exclusive_address_use(true), error);
    if (!error) acceptor.bind(endpoint, error);
}

// Another program's exclusive bind on the port answers WSAEACCES, which reads like a permissions problem.
bool port_taken(const boost::system::error_code& error) {
    return error == boost::asio::error::address_in_use || error == boost::asio::error::access_denied;
}

// Microsoft documents that a port bound with SO_EXCLUSIVEADDRUSE cannot be bound again, also by the same
// program, until the connections accepted on the closed listener are no longer active.
std::chrono::milliseconds rebind_patience() { return std::chrono::seconds(5); }

}  // namespace pistavolo
