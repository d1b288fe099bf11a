#include "server/station_address.h"
#include "server/station_error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using pistavolo::station_address;
using pistavolo::StationError;
namespace failure = pistavolo::station_failure;

// `outcome` is the base address, or the text of the failure.
struct AddressCase {
    const char* typed;
    bool allow_loopback;
    const char* outcome;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.typed << (c.allow_loopback ? " with loopback" : "");
}

class StationAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StationAddress, GivesTheBaseAddressOrItsFailure) {
    const auto& c = GetParam();
    std::string outcome;
    try {
        outcome = station_address(c.typed, c.allow_loopback);
    } catch (const StationError& e) {
        outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.typed;
}

INSTANTIATE_TEST_SUITE_P(Accepted, StationAddress, ::testing::Values(
    AddressCase{"http://192.168.4.1", false, "http://192.168.4.1"},
    AddressCase{"http://192.168.4.1/", false, "http://192.168.4.1"},
    AddressCase{"HTTP://10.0.0.7:8080", false, "http://10.0.0.7:8080"},
    AddressCase{"http://172.31.255.255:8080", false, "http://172.31.255.255:8080"},
    AddressCase{"http://172.16.0.1", false, "http://172.16.0.1"},
    AddressCase{"http://10.255.255.255:1", false, "http://10.255.255.255:1"},
    AddressCase{"http://192.168.0.1:65535/", false, "http://192.168.0.1:65535"},
    // The port is kept as typed; it is still the whole number 8080.
    AddressCase{"http://192.168.4.1:08080", false, "http://192.168.4.1:08080"},
    AddressCase{"  http://192.168.4.1/\n", false, "http://192.168.4.1"},
    // An empty query, fragment or user part carries nothing.
    AddressCase{"http://192.168.4.1/?", false, "http://192.168.4.1"},
    AddressCase{"http://192.168.4.1#", false, "http://192.168.4.1"},
    AddressCase{"http://@192.168.4.1", false, "http://192.168.4.1"},
    AddressCase{"http://127.0.0.1:8787", true, "http://127.0.0.1:8787"},
    AddressCase{"http://127.9.9.9", true, "http://127.9.9.9"},
    AddressCase{"http://[::1]:8080/", true, "http://[::1]:8080"},
    AddressCase{"http://192.168.4.1", true, "http://192.168.4.1"}));

INSTANTIATE_TEST_SUITE_P(Refused, StationAddress, ::testing::Values(
    AddressCase{"https://192.168.4.1", false, failure::not_plain_address},
    AddressCase{"ws://192.168.4.1", false, failure::not_plain_address},
    AddressCase{"192.168.4.1", false, failure::not_plain_address},
    AddressCase{"http:192.168.4.1", false, failure::not_plain_address},
    AddressCase{"", false, failure::not_plain_address},
    AddressCase{"http://admin@192.168.4.1", false, failure::not_plain_address},
    AddressCase{"http://:secret@192.168.4.1", false, failure::not_plain_address},
    AddressCase{"http://admin:secret@192.168.4.1/", false, failure::not_plain_address},
    AddressCase{"http://192.168.4.1/connect", false, failure::not_plain_address},
    AddressCase{"http://192.168.4.1//", false, failure::not_plain_address},
    AddressCase{"http://192.168.4.1/?a=1", false, failure::not_plain_address},
    AddressCase{"http://192.168.4.1?a", false, failure::not_plain_address},
    AddressCase{"http://192.168.4.1/#top", false, failure::not_plain_address},
    AddressCase{"http://station.local", false, failure::not_private},
    AddressCase{"http://", false, failure::not_private},
    AddressCase{"http://:8080", false, failure::not_private},
    AddressCase{"http://8.8.8.8", false, failure::not_private},
    AddressCase{"http://172.32.0.1", false, failure::not_private},
    AddressCase{"http://172.15.255.255", false, failure::not_private},
    AddressCase{"http://192.169.0.1", false, failure::not_private},
    AddressCase{"http://127.0.0.1", false, failure::not_private},
    AddressCase{"http://[::1]", false, failure::not_private},
    AddressCase{"http://[fd00::1]", true, failure::not_private},
    AddressCase{"http://[192.168.4.1]", false, failure::not_private},
    AddressCase{"http://[::1", true, failure::not_private},
    AddressCase{"http://192.168.04.1", false, failure::not_private},
    AddressCase{"http://010.0.0.1", false, failure::not_private},
    AddressCase{"http://192.168.4", false, failure::not_private},
    AddressCase{"http://3232236545", false, failure::not_private},
    AddressCase{"http://192.168.4.1:0", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:70000", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:65536", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:8o", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:-1", false, failure::invalid_port},
    AddressCase{"http://192.168.4.1:80:80", false, failure::invalid_port},
    AddressCase{"http://[::1]:0", true, failure::invalid_port},
    // The address is judged before the port.
    AddressCase{"http://8.8.8.8:0", false, failure::not_private}));

TEST(StationAddressParts, SplitsTheBaseAddress) {
    EXPECT_EQ(pistavolo::station_host("http://10.0.0.7:8080"), "10.0.0.7");
    EXPECT_EQ(pistavolo::station_port("http://10.0.0.7:8080"), 8080);
    EXPECT_EQ(pistavolo::station_authority("http://10.0.0.7:8080"), "10.0.0.7:8080");
    EXPECT_EQ(pistavolo::station_host("http://192.168.4.1"), "192.168.4.1");
    EXPECT_EQ(pistavolo::station_port("http://192.168.4.1"), 80);
    EXPECT_EQ(pistavolo::station_host("http://[::1]:9"), "::1");
    EXPECT_EQ(pistavolo::station_port("http://[::1]:9"), 9);
    EXPECT_EQ(pistavolo::station_port("http://192.168.4.1:08080"), 8080);
}

}  // namespace
