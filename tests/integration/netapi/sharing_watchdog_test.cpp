// Keeping the venue network valid: the watchdog's re-check in desktop mode, the probe that finds the Station
// on the venue network, and a watchdog that survives a failing check and still lets the bridge shut down.
#include "venue_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pistavolo::testing {
namespace {

using Calls = std::vector<std::optional<std::string>>;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(SharingWatchdog, WithdrawsSharingWhenTheVenueInterfaceGoesDown) {
    struct Case {
        std::vector<const char*> down;
        const char* issue;
    } cases[] = {
        {{"eth-venue"}, "sharing_not_started"},
        {{"eth-venue", "peer-venue", "wlan-station", "peer-station"}, "no_spectator_network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issue);
        VenueBridge venue(VenueBridge::desktop());
        venue.select(venue_row);
        auto operator_window = venue.open_operator();
        auto viewer = venue.open_viewer();
        auto token = venue.viewer_token();
        for (const char* device : c.down) set_link(device, "down");

        auto viewer_closed = VenueBridge::close_of(*viewer);
        venue.advance_watchdog(5.5);
        auto seen = viewer_closed.get();
        EXPECT_EQ(seen.code, 1008);
        EXPECT_EQ(seen.reason, "Session revoked");
        auto hello = venue.next_hello(*operator_window);
        EXPECT_EQ(hello.at("session_url"), nullptr);
        EXPECT_EQ(type_of(operator_window->read_json()), "state");
        ASSERT_TRUE(venue.after_pass([&] { return venue.bridge().peers.size() == 1; }));

        EXPECT_EQ(venue.listener_calls(), (Calls{venue_address, std::nullopt}));
        EXPECT_EQ(venue.selected_address(), std::nullopt);
        EXPECT_NE(venue.viewer_token(), token);
        auto data = venue.network();
        EXPECT_EQ(data.at("share_ready"), false);
        EXPECT_EQ(data.at("selected"), nullptr);
        EXPECT_EQ(data.at("session_url"), nullptr);
        EXPECT_EQ(data.at("issues"), json::array({c.issue}));
        EXPECT_EQ(venue.get_addressed_to(venue.with_port(venue_address)).body, "Unknown Host");
        EXPECT_EQ(venue.get_addressed_to("127.0.0.1:" + std::to_string(venue.port())).status, 200);

        venue.leave(*operator_window);
        venue.harness.stop();
        for (const char* device : c.down) set_link(device, "up");
    }
}

TEST(SharingWatchdog, FirstRecheckInTheFirstPassThenAfterMoreThanFiveSeconds) {
    VenueBridge venue(VenueBridge::desktop());
    venue.select(venue_row);
    set_link("eth-venue", "down");
    venue.advance_watchdog(0.5);
    ASSERT_TRUE(venue.after_pass([&] { return venue.listener->calls.size() == 2; }));
    EXPECT_EQ(venue.selected_address(), std::nullopt);
    double first_check = venue.harness.on_loop([&] { return venue.bridge().last_network_check; });
    EXPECT_EQ(first_check, venue.harness.clock->now());

    set_link("eth-venue", "up");
    venue.select(venue_row);
    set_link("eth-venue", "down");
    venue.marked_pass(5.0);  // exactly 5 seconds after the last re-check: not yet
    EXPECT_EQ(venue.listener_calls(), (Calls{venue_address, std::nullopt, venue_address}));
    EXPECT_EQ(venue.selected_address(), venue_address);

    venue.advance_watchdog(0.5);
    ASSERT_TRUE(venue.after_pass([&] { return venue.listener->calls.size() == 4; }));
    EXPECT_EQ(venue.listener_calls().back(), std::nullopt);
    EXPECT_EQ(venue.selected_address(), std::nullopt);
}

TEST(SharingWatchdog, NoRecheckWhileNothingIsSelected) {
    VenueBridge venue(VenueBridge::desktop());
    venue.marked_pass(0.5);
    venue.marked_pass(5.5);
    EXPECT_TRUE(venue.listener_calls().empty());
    EXPECT_EQ(venue.network().at("issues"), json::array({"sharing_not_started"}));
}

TEST(SharingWatchdog, StandaloneNeverRechecks) {
    VenueBridge venue(VenueBridge::standalone());
    auto operator_window = venue.open_operator();
    set_link("eth-venue", "down");
    venue.marked_pass(0.5);
    venue.marked_pass(5.5);
    EXPECT_EQ(venue.selected_address(), venue_address);
    EXPECT_EQ(venue.harness.on_loop([&] { return venue.bridge().last_network_check; }), 0.0);
    EXPECT_EQ(venue.get_addressed_to(venue.with_port(venue_address)).status, 200);
    // The network data tells the truth; the operator keeps the link on the --lan-ip address.
    EXPECT_EQ(venue.network().at("share_ready"), false);
    venue.next_hello(*operator_window);  // from the first pass's session end
    EXPECT_EQ(venue.next_hello(*operator_window).at("session_url"),
              json::value(venue.session_link(venue_address).c_str()));
    venue.leave(*operator_window);
}

TEST(SharingWatchdog, ProbingAStationOnTheVenueNetworkWithdrawsSharing) {
    auto options = VenueBridge::desktop();
    options.station_exchange_limit = 0.5;
    VenueBridge venue(options);
    venue.select(venue_row);
    auto viewer = venue.open_viewer();
    const std::string probe_failed = "Cannot detect Station. Verify IP and PC Wi-Fi.";

    // A Station on the timer's own network leaves the venue network alone.
    auto elsewhere = venue.post("/probe", R"({"url":"http://10.88.0.2"})");
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_EQ(elsewhere.body, probe_failed);
    EXPECT_EQ(venue.listener_calls(), (Calls{venue_address}));
    EXPECT_EQ(venue.clients(), 1u);

    venue.advance_watchdog(2.5);  // probes are spaced 2 seconds apart
    ASSERT_TRUE(venue.after_pass([&] { return venue.bridge().last_network_check != 0.0; }));
    EXPECT_EQ(venue.selected_address(), venue_address);

    auto viewer_closed = VenueBridge::close_of(*viewer);
    auto inside = venue.post("/probe", R"({"url":"http://10.77.0.2"})");
    EXPECT_EQ(inside.status, 400) << "nothing answers there, yet sharing is withdrawn first";
    EXPECT_EQ(inside.body, probe_failed);
    EXPECT_EQ(venue.listener_calls(), (Calls{venue_address, std::nullopt}));
    EXPECT_EQ(venue.selected_address(), std::nullopt);
    auto seen = viewer_closed.get();
    EXPECT_EQ(seen.code, 1008);
    EXPECT_EQ(seen.reason, "Session revoked");
    auto data = venue.network();
    EXPECT_EQ(data.at("share_ready"), false);
    EXPECT_EQ(data.at("issues"), json::array({"sharing_not_started"}));
}

TEST(WatchdogContainment, AFailingRecheckIsReportedOnceAndTheOtherDutiesGoOn) {
    struct Case {
        ListenerLog::Failure failure;
        const char* text;
    } cases[] = {
        {ListenerLog::Failure::unexpected, "listener hook broke"},
        {ListenerLog::Failure::aborted, "listener hook gave up"},  // not the watchdog's own cancellation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VenueBridge venue(VenueBridge::desktop());
        venue.select(venue_row);
        venue.listener_fails(ListenerLog::Failure::none, c.failure);
        auto operator_window = venue.open_operator();
        auto viewer = venue.open_viewer();
        set_link("eth-venue", "down");

        ::testing::internal::CaptureStderr();
        venue.advance_watchdog(0.5);
        ASSERT_TRUE(venue.after_pass([&] { return venue.listener->calls.size() == 2; }));
        EXPECT_EQ(venue.selected_address(), venue_address) << "a failed withdrawal changes nothing";
        EXPECT_EQ(venue.clients(), 2u);

        auto viewer_closed = VenueBridge::close_of(*viewer);
        venue.advance_watchdog(Bridge::session_seconds);
        ASSERT_EQ(viewer_closed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the session did not expire";
        auto seen = viewer_closed.get();
        EXPECT_EQ(seen.code, 1008);
        EXPECT_EQ(seen.reason, "Session revoked");
        EXPECT_EQ(type_of(venue.next_hello(*operator_window)), "hello");
        ASSERT_TRUE(venue.after_pass([&] { return venue.listener->calls.size() == 3; }));

        venue.advance_watchdog(5.5);
        ASSERT_TRUE(venue.after_pass([&] { return venue.listener->calls.size() == 4; }));
        venue.leave(*operator_window);
        venue.harness.stop();
        std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(reported, c.text), 1u) << reported;
        EXPECT_EQ(occurrences(reported, "venue network"), 1u) << reported;
        set_link("eth-venue", "up");
    }
}

TEST(WatchdogContainment, ShutdownEndsAWatchdogThatWaitsForTheManagementLock) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocking_settings = [released](const std::string&) {
        released.wait();
        return json::value(json::object{{"ok", true}, {"message", ""}});
    };
    VenueBridge venue(VenueBridge::desktop(blocking_settings));
    // Lets the settings request end however this test ends, before the bridge is taken down.
    struct Opener {
        std::promise<void>& gate;
        bool open = false;
        void operator()() {
            if (!open) gate.set_value();
            open = true;
        }
        ~Opener() { (*this)(); }
    } opener{release};

    auto settings = std::async(std::launch::async, [&] {
        try {
            return venue.post("/open-settings", R"({"panel":"wifi"})").status;
        } catch (const std::exception&) {
            return 0;  // the connection was dropped at shutdown
        }
    });
    ASSERT_TRUE(venue.harness.wait_until([&] { return venue.bridge().management_lock.locked(); }));
    venue.advance_watchdog(0.5);
    ASSERT_TRUE(venue.harness.wait_until([&] { return venue.bridge().management_lock.waiting() == 1; }));

    std::thread stopper([&] { venue.harness.stop(); });
    EXPECT_TRUE(venue.harness.wait_until([&] { return venue.bridge().watch.done(); }))
        << "the clean-up waits for a watchdog that waits for the lock";
    opener();
    stopper.join();
    settings.get();
}

}  // namespace
}  // namespace pistavolo::testing
