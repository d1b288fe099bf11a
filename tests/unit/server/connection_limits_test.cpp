// The bounds on connections that have not become WebSockets: per venue address, for the venue as a whole, and
// the operator's loopback room that the venue never takes; and how they shrink with the descriptor limit.
#include "server/connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace pistavolo {
namespace {

using Ticket = PendingConnections::Ticket;

// Admits from `address` until refused; how many got in. The tickets stay in `held`.
std::size_t admit_all(PendingConnections& pending, const std::string& address, bool loopback,
                      std::vector<Ticket>& held) {
    std::size_t admitted = 0;
    while (auto ticket = pending.admit(address, loopback)) {
        held.push_back(std::move(*ticket));
        if (++admitted > 10000) break;
    }
    return admitted;
}

TEST(PendingConnections, OneVenueAddressTakesItsShareOnlyAndLoopbackKeepsItsRoom) {
    PendingConnections pending({/*per_venue_address=*/4, /*venue=*/10, /*loopback=*/3});
    std::vector<Ticket> held;
    EXPECT_EQ(admit_all(pending, "10.77.0.2", false, held), 4u);
    EXPECT_EQ(admit_all(pending, "10.77.0.3", false, held), 4u);
    EXPECT_EQ(admit_all(pending, "10.77.0.4", false, held), 2u) << "the venue's total is reached";
    EXPECT_FALSE(pending.admit("10.77.0.5", false)) << "a new address, but no room left for the venue";
    EXPECT_EQ(pending.venue(), 10u);
    // However full the venue's side, this PC's connections still get in, up to their own bound.
    EXPECT_EQ(admit_all(pending, "127.0.0.1", true, held), 3u);
    EXPECT_EQ(pending.loopback(), 3u);
    EXPECT_EQ(pending.venue(), 10u);
}

TEST(PendingConnections, AReleasedPlaceIsFreeAgainAndNothingIsKeptForAnAddressThatLeft) {
    PendingConnections pending({2, 3, 1});
    std::vector<Ticket> held;
    ASSERT_EQ(admit_all(pending, "10.77.0.2", false, held), 2u);
    held.front().release();
    held.front().release();  // a second release does nothing
    EXPECT_EQ(pending.from("10.77.0.2"), 1u);
    EXPECT_EQ(pending.venue(), 1u);
    {
        auto again = pending.admit("10.77.0.2", false);
        ASSERT_TRUE(again);
        Ticket moved = std::move(*again);  // the place goes with the ticket, and is freed once
        EXPECT_EQ(pending.from("10.77.0.2"), 2u);
    }
    EXPECT_EQ(pending.from("10.77.0.2"), 1u);
    held.clear();
    EXPECT_EQ(pending.from("10.77.0.2"), 0u);
    EXPECT_EQ(pending.venue(), 0u);
    {
        auto operator_connection = pending.admit("::1", true);
        ASSERT_TRUE(operator_connection);
        EXPECT_FALSE(pending.admit("127.0.0.1", true));
    }
    EXPECT_TRUE(pending.admit("127.0.0.1", true));
}

TEST(ConnectionLimitsFor, TheBoundsLeaveRoomWithinTheDescriptorLimit) {
    const ConnectionLimits defaults;
    struct Case {
        std::optional<std::size_t> descriptors;
        std::size_t per_venue_address, venue, loopback;
    } cases[] = {
        {std::nullopt, defaults.per_venue_address, defaults.venue, defaults.loopback},  // Windows: no such limit
        {1048576, 64, 256, 256},  // raised to a usual hard limit
        {1024, 64, 256, 256},     // the usual soft limit on Linux desktops: (1024 - 128) / 2 = 448 each at most
        {256, 64, 64, 64},        // macOS's limit for programs started from the Finder
        {160, 16, 16, 16},
        {64, 8, 8, 8},            // hardly anything left: a handful each
    };
    for (const auto& c : cases) {
        const auto limits = connection_limits_for(c.descriptors);
        const auto label = c.descriptors ? std::to_string(*c.descriptors) : "none";
        EXPECT_EQ(limits.per_venue_address, c.per_venue_address) << label;
        EXPECT_EQ(limits.venue, c.venue) << label;
        EXPECT_EQ(limits.loopback, c.loopback) << label;
        if (c.descriptors && *c.descriptors > 2 * reserved_descriptors) {
            EXPECT_LE(limits.venue + limits.loopback + reserved_descriptors, *c.descriptors) << label;
        }
    }
}

}  // namespace
}  // namespace pistavolo
