#pragma once
// Socket settings that tests need and that Asio has no portable option for; one file per platform.
#include <boost/asio/ip/tcp.hpp>

namespace pistavolo::testing {

// Blocking reads on `socket` give up after `seconds`.
void set_receive_timeout(boost::asio::ip::tcp::socket& socket, double seconds);
// Programs that the test starts later do not inherit the socket.
void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type handle);

}  // namespace pistavolo::testing
