// Moving the venue listener between the veth addresses of the test's private network namespace:
// eth-venue 10.77.0.1 and wlan-station 10.88.0.1.
#include "desktop/venue_listener.h"
#include "server/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string venue = "10.77.0.1";
const std::string other_venue = "10.88.0.1";

class VenueListenerTest : public ::testing::Test {
protected:
    VenueListenerTest() {
        // The loopback listener's port, which every venue listener shares.
        port = server.listen("127.0.0.1", 0);
    }

    bool listening_on(const std::string& address) {
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(asio::ip::make_address(address), port), error);
        return !error;
    }

    asio::io_context io;
    App app;
    HttpServer server{io, app};
    unsigned short port = 0;
};

TEST_F(VenueListenerTest, OpensMovesAndClosesTheOneVenueListener) {
    VenueListener listener(server, port);
    struct Step {
        std::optional<std::string> address;
        bool on_venue;
        bool on_other_venue;
    } steps[] = {
        {std::nullopt, false, false},  // nothing to close
        {venue, true, false},
        {venue, true, false},  // the current address again: the listener stays as it is
        {other_venue, false, true},
        {"", false, false},  // an empty text closes like nothing
        {other_venue, false, true},
        {std::nullopt, false, false},
    };
    for (const auto& step : steps) {
        const std::string what = step.address.value_or("nothing");
        ASSERT_NO_THROW(listener.move_to(step.address)) << what;
        EXPECT_EQ(listening_on(venue), step.on_venue) << what;
        EXPECT_EQ(listening_on(other_venue), step.on_other_venue) << what;
        EXPECT_TRUE(listening_on("127.0.0.1")) << what;
        const bool listens = step.address && !step.address->empty();
        EXPECT_EQ(listener.address(), listens ? step.address : std::nullopt) << what;
    }
}

TEST_F(VenueListenerTest, AnAddressThatCannotBeListenedOnChangesNothing) {
    VenueListener listener(server, port);
    listener.move_to(venue);
    tcp::acceptor other_program(io, tcp::endpoint(asio::ip::make_address(other_venue), port));
    // Held by another program, assigned to no interface, not an address at all.
    for (const std::string& address : {other_venue, std::string("10.77.0.9"), std::string("not an address")}) {
        EXPECT_THROW(listener.move_to(address), boost::system::system_error) << address;
        EXPECT_EQ(listener.address(), venue) << address;
        EXPECT_TRUE(listening_on(venue)) << address;
    }
}

}  // namespace
}  // namespace pistavolo
