// pistavolo-bridge.exe under Wine on a virtual display, at the end of the Windows session: logoff, shutdown
// and restart reach a console program that has loaded user32 only through its windows (WM_QUERYENDSESSION and
// WM_ENDSESSION), never as a console event. `wineboot --end-session` sends both to every window, as Windows does.
#include "integration/windows/windows_bridge_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace pistavolo::testing {
namespace {

TEST_F(WindowsBridge, TheEndOfTheSessionStopsItInOrder) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/wine/with-display";
    FakeStation station(station_address, 0);
    station.script([](FakeScript& script) { script.auto_ack = false; });  // the command stays pending
    ASSERT_NO_FATAL_FAILURE(start());
    OperatorWindow operator_window(manage_path);
    ASSERT_NO_FATAL_FAILURE(log_in(station));
    TestClient spectator(bridge_port, operator_window.session_path() + "/ws", same_origin(bridge_port),
                         venue_address);
    EXPECT_EQ(text_of(spectator.read_json(30).at("type")), "hello");

    station.push(R"({"time": 4242, "command_protocol": 1, "control_role": "operator"})");
    ASSERT_TRUE(operator_window.read_until(live_time(4242), 30)) << "the operator never saw the Station's state";
    operator_window.send(R"({"fault_delta": 1})");
    ASSERT_TRUE(station.wait_for([&] { return !station.frames().empty(); }, std::chrono::seconds(30)))
        << "the command never reached the Station";

    auto spectator_close = std::async(std::launch::async, [&] { return spectator.read_close(60); });
    BridgeProcess end_session({"wineboot", "--end-session"}, wine());
    // Everything up to the close: the pending command's one outcome, then the close itself.
    operator_window.read_until([](const boost::json::object&) { return false; }, 60);
    EXPECT_EQ(operator_window.ledger.count("unknown"), 1u) << operator_window.ledger.summary();
    operator_window.ledger.expect_each_answered_once();
    const auto operator_closed = operator_window.client.read_close(10);
    EXPECT_EQ(operator_closed.code, 1001);
    EXPECT_EQ(operator_closed.reason, "PC bridge stopped");
    const auto spectator_closed = spectator_close.get();
    EXPECT_EQ(spectator_closed.code, 1001);
    EXPECT_EQ(spectator_closed.reason, "PC bridge stopped");

    end_session.finish_within(60);
    const auto status = bridge->finish_within(30);
    ASSERT_TRUE(status.has_value()) << "still running after the end of the session";
    EXPECT_EQ(*status, 0) << bridge->stderr_text;
    EXPECT_EQ(bridge->stderr_text, "");
    EXPECT_FALSE(serving_on(bridge_port)) << "still serving after the end of the session";
}

}  // namespace
}  // namespace pistavolo::testing
