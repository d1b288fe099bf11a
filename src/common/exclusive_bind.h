#pragma once
// Binding a listening socket so that its port is ours alone: a port on which another program listens, on the
// same address or on the wildcard address, counts as taken. Each OS needs its own options for that, so there
// is one implementation file per platform.
#include <boost/asio/ip/tcp.hpp>

namespace pistavolo {

// Opens `acceptor` for `endpoint`'s protocol and binds it; `error` is address_in_use when the port is taken.
void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& error);
// The same, throwing boost::system::system_error.
void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pistavolo
