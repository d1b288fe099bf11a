// Exclusive listening on Windows. Wine passes binds to Linux, which refuses a second listener either way, so
// only the options can be checked here: on Windows, SO_REUSEADDR would let another program bind our port.
#include "common/exclusive_bind.h"

#include <gtest/gtest.h>

#include <winsock2.h>

namespace {

using boost::asio::ip::tcp;

int socket_option(tcp::acceptor& acceptor, int name) {
    int value = -1;
    int size = sizeof value;
    getsockopt(acceptor.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
    return value;
}

TEST(ExclusiveBind, ListensWithExclusiveAddressUseAndNeverWithAddressReuse) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io);
    pistavolo::bind_exclusively(acceptor, {boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    EXPECT_NE(socket_option(acceptor, SO_EXCLUSIVEADDRUSE), 0);
    EXPECT_EQ(socket_option(acceptor, SO_REUSEADDR), 0);
}

TEST(ExclusiveBind, APortInUseIsReportedAsTaken) {
    boost::asio::io_context io;
    tcp::acceptor first(io);
    pistavolo::bind_exclusively(first, {boost::asio::ip::address_v4::loopback(), 0});
    first.listen();
    const auto port = first.local_endpoint().port();
    struct Case {
        const char* why;
        boost::asio::ip::address address;
    } cases[] = {{"same address", boost::asio::ip::address_v4::loopback()},
                 {"wildcard over a specific one", boost::asio::ip::address_v4::any()}};
    for (const auto& c : cases) {
        tcp::acceptor second(io);
        boost::system::error_code error;
        pistavolo::bind_exclusively(second, {c.address, port}, error);
        EXPECT_EQ(error, boost::asio::error::address_in_use) << c.why << ": " << error.message();
    }
}

}  // namespace
