// Discovery of the real interfaces of the test namespace: eth-venue 10.77.0.1/24 and wlan-station
// 10.88.0.1/24, with their peers 10.77.0.2 and 10.88.0.2. No nmcli runs here, so kinds come from the names.
#include "common/process.h"
#include "network/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace pistavolo::network;
using namespace std::chrono_literals;

bool has_row(const std::vector<InterfaceRow>& rows, const std::string& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
}

// The row with this `id`; a missing one fails the test.
InterfaceRow row_with_id(const std::vector<InterfaceRow>& rows, const std::string& id) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
    if (found != rows.end()) return *found;
    ADD_FAILURE() << "no row " << id;
    return {};
}

void set_link(const std::string& device, const std::string& state) {
    const auto result = pistavolo::run_captured({"ip", "link", "set", device, state}, 10s);
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_status, 0);
}

TEST(DiscoveryInNamespace, ListsTheUpInterfacesWithKindsFromTheirNames) {
    const auto rows = discover();
    const auto venue = row_with_id(rows, "eth-venue|10.77.0.1");
    const auto station = row_with_id(rows, "wlan-station|10.88.0.1");
    EXPECT_EQ(venue.name, "eth-venue");
    EXPECT_EQ(venue.address, "10.77.0.1");
    EXPECT_EQ(venue.kind, "unknown");
    EXPECT_TRUE(venue.eligible);
    EXPECT_EQ(station.kind, "wifi");
    EXPECT_FALSE(station.station_network);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.name == "lo"; }), 0);
}

TEST(DiscoveryInNamespace, FlagsTheNetworkThatHoldsTheStation) {
    const auto rows = discover("10.88.0.2");
    const auto venue = row_with_id(rows, "eth-venue|10.77.0.1");
    const auto station = row_with_id(rows, "wlan-station|10.88.0.1");
    EXPECT_TRUE(station.station_network);
    EXPECT_FALSE(station.eligible);
    EXPECT_FALSE(venue.station_network);
    EXPECT_TRUE(venue.eligible);
}

TEST(DiscoveryInNamespace, AnInterfaceTakenDownDisappearsAndReturns) {
    set_link("eth-venue", "down");
    auto rows = discover();
    EXPECT_FALSE(has_row(rows, "eth-venue|10.77.0.1")) << "its address stays assigned while it is down";
    EXPECT_TRUE(has_row(rows, "wlan-station|10.88.0.1"));

    set_link("eth-venue", "up");
    rows = discover();
    EXPECT_TRUE(has_row(rows, "eth-venue|10.77.0.1"));
}

TEST(DiscoveryInNamespace, ASecondAddressGivesASecondRow) {
    const auto result = pistavolo::run_captured({"ip", "addr", "add", "192.168.4.20/24", "dev", "eth-venue"}, 10s);
    ASSERT_EQ(result.exit_status, 0);
    const auto rows = discover("10.88.0.2");
    EXPECT_TRUE(row_with_id(rows, "eth-venue|10.77.0.1").eligible);
    EXPECT_TRUE(row_with_id(rows, "eth-venue|192.168.4.20").station_network)
        << "192.168.4.1 is the Station's default address";
}

}  // namespace
