#include "support/socket_setup.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace pistavolo::testing {

void set_receive_timeout(boost::asio::ip::tcp::socket& socket, double seconds) {
    timeval limit{};
    limit.tv_sec = static_cast<long>(seconds);
    limit.tv_usec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type handle) {
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
}

}  // namespace pistavolo::testing
