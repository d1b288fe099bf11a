// macOS (BSD sockets): with SO_REUSEADDR a specific address can be bound beside another program's wildcard
// listener on the same port, which would then silently lose that address to us. So before binding a specific
// address, a probe binds the wildcard address of that port: that fails only when another socket holds exactly
// the wildcard address, since with SO_REUSEADDR specific bindings (ours, and connections in TIME_WAIT) do not
// conflict with it.
#include "common/exclusive_bind.h"

#include "common/descriptor.h"

#include <boost/asio/error.hpp>

namespace pistavolo {

namespace {

bool wildcard_taken(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                    boost::system::error_code& error) {
    if (endpoint.address().is_unspecified() || endpoint.port() == 0) return false;
    boost::asio::ip::tcp::acceptor probe(acceptor.get_executor());
    const auto wildcard = endpoint.address().is_v4()
                              ? boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), endpoint.port())
                              : boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), endpoint.port());
    boost::system::error_code probe_error;
    probe.open(wildcard.protocol(), probe_error);
    if (!probe_error) probe.set_option(boost::asio::socket_base::reuse_address(true), probe_error);
    if (!probe_error) probe.bind(wildcard, probe_error);
    if (probe_error == boost::asio::error::address_in_use) {
        error = probe_error;
        return true;
    }
    return false;
}

}  // namespace

void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& error) {
    error.clear();
    if (wildcard_taken(acceptor, endpoint, error)) return;
    acceptor.open(endpoint.protocol(), error);
    if (!error) keep_from_children(acceptor.native_handle());
    if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
}

bool port_taken(const boost::system::error_code& error) { return error == boost::asio::error::address_in_use; }

std::chrono::milliseconds rebind_patience() { return std::chrono::milliseconds(0); }

}  // namespace pistavolo
