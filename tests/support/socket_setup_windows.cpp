#include "support/socket_setup.h"

#include <winsock2.h>

namespace pistavolo::testing {

void set_receive_timeout(boost::asio::ip::tcp::socket& socket, double seconds) {
    const DWORD limit = static_cast<DWORD>(seconds * 1000);  // milliseconds, unlike POSIX
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
}

void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type handle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(handle)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace pistavolo::testing
