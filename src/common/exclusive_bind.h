#pragma once
// Binding a listening socket so that its port is ours alone: a port on which another program listens, on the
// same address or on the wildcard address, counts as taken. Each OS needs its own options for that, so there
// is one implementation file per platform.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>

namespace pistavolo {

// Opens `acceptor` for `endpoint`'s protocol and binds it; `error` is address_in_use when the port is taken.
void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& error);
// The same, throwing boost::system::system_error.
void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint);

// The bind failed because a listener already holds the port: address_in_use, and on Windows also the access
// refusal that a port bound exclusively by another program gives.
bool port_taken(const boost::system::error_code& error);

// How long a bind whose port is taken is tried again. On Windows a listener of ours that has just closed keeps
// an exclusive port busy until the connections it accepted have ended (a few seconds after a network change
// back to the same address, or a quick restart); elsewhere the port is free at once, so nothing is retried.
std::chrono::milliseconds rebind_patience();

// Calls `bind` until it succeeds, fails otherwise than with a taken port, or has waited `patience` in all,
// waiting `pause` through `wait` between attempts; answers the last attempt's error. `on_wait` runs before
// the first wait only.
boost::system::error_code bind_with_patience(const std::function<boost::system::error_code()>& bind,
                                             std::chrono::milliseconds patience,
                                             const std::function<void(std::chrono::milliseconds)>& wait,
                                             const std::function<void()>& on_wait = {},
                                             std::chrono::milliseconds pause = std::chrono::milliseconds(250));

}  // namespace pistavolo
