// The upstream worker against a fake Station: the exchanges of each attempt, the link states that clients see,
// how Station messages are merged, and reconnection 3 seconds (of the fake clock) after every loss.
#include "integration/link/link_test.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

class UpstreamTest : public LinkTest {
protected:
    UpstreamTest() : LinkTest(with_exchange_limit(1.0)) {}

    std::size_t attempts() {
        std::size_t count = 0;
        for (const auto& request : station.requests()) count += request.path == "/connect";
        return count - 1;  // the probe's
    }
};

const std::vector<SeenRequest> one_attempt = {
    {"GET", "/connect", false},
    {"GET", "/device-info", false},
    {"GET", "/device-info", true},
    {"GET", "/timerws", true},
};

TEST_F(UpstreamTest, EachAttemptChecksTheStationBeforeOpening) {
    connect_station();
    std::vector<SeenRequest> expected = {
        {"GET", "/connect", false}, {"GET", "/device-info", false},  // the probe
        {"GET", "/device-info", true},                               // the login
    };
    expected.insert(expected.end(), one_attempt.begin(), one_attempt.end());
    EXPECT_EQ(station.requests(), expected);

    station.close_sockets();
    ASSERT_TRUE(wait_for_link("disconnected"));
    bridge.advance(3.0);
    ASSERT_TRUE(bridge.wait_until([&] { return bridge.bridge->upstream != nullptr; }));
    expected.insert(expected.end(), one_attempt.begin(), one_attempt.end());
    EXPECT_EQ(station.requests(), expected);
}

TEST_F(UpstreamTest, ClientsSeeConnectingThenStaleThenLive) {
    auto operator_window = open_operator();
    ASSERT_EQ(login(fresh_probe()).status, 200);
    std::string info =
        R"({"role":"Station","hardware":"K310","firmware":"2.4.1","device_id":"K310-0042","boot_id":17})";
    auto connecting = operator_window->read_json();
    EXPECT_EQ(json::serialize(connecting),
              R"({"type":"state","link":"connecting","state":null,"clients":1,"limit":10,"station":)" + info +
                  R"(,"operator_connected":true})");
    auto stale = operator_window->read_json();
    EXPECT_EQ(stale.at("link"), "stale") << "open, but no state yet";
    EXPECT_EQ(stale.at("state"), nullptr);

    station.push(R"({"time": 0, "phase": "ready"})");
    auto live = operator_window->read_json();
    EXPECT_EQ(live.at("link"), "connected");
    EXPECT_EQ(json::serialize(live.at("state")), R"({"time":0,"phase":"ready"})");

    // A silent Station: stale from 2 seconds after its last state, reported on every watchdog pass.
    bridge.advance(2.0);
    bridge.advance(0.5);
    auto silent = operator_window->read_json();
    EXPECT_EQ(silent.at("link"), "stale");
    EXPECT_EQ(silent.at("state"), nullptr);
    bridge.advance(0.5);
    EXPECT_EQ(operator_window->read_json().at("link"), "stale");

    station.push(R"({"time": 1})");
    EXPECT_EQ(operator_window->read_json().at("link"), "connected");
}

TEST_F(UpstreamTest, MergesOnlyStateMessagesKeyByKey) {
    auto operator_window = open_operator();
    connect_station();
    read_through(*operator_window, status_with_link("stale"));

    station.push(R"({"time": 1, "a": 1, "nested": {"x": 1, "y": 2}})");
    station.push(R"({"time": 2, "b": 2, "nested": {"x": 3}})");
    auto merged = read_through(*operator_window, [](const json::object& m) {
        return type_of(m) == "state" && m.at("state").is_object() && m.at("state").as_object().contains("b");
    });
    EXPECT_EQ(json::serialize(merged.back().at("state")), R"({"time":2,"a":1,"nested":{"x":3},"b":2})");

    // None of these is a state: nothing of them is merged, and none refreshes the link or ends it.
    station.push(R"([{"time": 3}])");
    station.push("{}");
    station.push(R"({"time": 5.0, "ghost": 1})");
    station.push(R"({"time": true, "ghost": 2})");
    station.push(R"({"time": 2147483648, "ghost": 3})");
    station.push(R"({"time": -2147483649, "ghost": 4})");
    station.push(R"({"time": "6", "ghost": 5})");
    station.push(R"({"ghost": 6})");
    station.push(R"({"command_ack": 7, "time": 5, "ghost": 7})");
    station.push_binary(R"({"time": 8, "ghost": 8})");
    station.push(R"({"time": -2147483648, "c": 3})");
    auto next = operator_window->read_json();
    EXPECT_EQ(next.at("link"), "connected");
    EXPECT_EQ(json::serialize(next.at("state")), R"({"time":-2147483648,"a":1,"nested":{"x":3},"b":2,"c":3})");

    // The largest message the Station may send is taken whole.
    std::string padded = R"({"time": 9, "pad": ")";
    padded += std::string(32768 - padded.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), 32768u);
    station.push(padded);
    auto largest = operator_window->read_json();
    EXPECT_EQ(largest.at("link"), "connected");
    EXPECT_EQ(largest.at("state").at("time"), 9);
}

TEST_F(UpstreamTest, EveryLossIsFollowedByANewAttemptThreeSecondsLater) {
    struct Case {
        const char* why;
        std::function<void(FakeStation&)> loss;
    } cases[] = {
        {"text that is not JSON", [](FakeStation& s) { s.push("time: 5"); }},
        {"a message over 32768 bytes",
         [](FakeStation& s) { s.push(R"({"time": 1, "pad": ")" + std::string(32768, 'p') + "\"}"); }},
        {"text that is not UTF-8", [](FakeStation& s) { s.push("{\"time\": 1, \"name\": \"\xff\"}"); }},
        {"the Station closes the socket", [](FakeStation& s) { s.close_sockets(); }},
    };
    auto operator_window = open_operator();
    connect_station();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        station.push(R"({"time": 10, "kept": "until the loss"})");
        read_through(*operator_window, status_with_link("connected"));
        std::size_t before = attempts();

        c.loss(station);
        auto lost = read_through(*operator_window, status_with_link("disconnected")).back();
        EXPECT_EQ(lost.at("state"), nullptr);
        EXPECT_EQ(lost.at("station").at("boot_id"), 17) << "the identity stays until the disconnect";
        EXPECT_TRUE(bridge.on_loop([&] { return bridge.bridge->snapshot.empty() && !bridge.bridge->upstream; }));

        bridge.advance(2.75);
        EXPECT_EQ(link_reported(), "disconnected");
        EXPECT_EQ(attempts(), before);
        bridge.advance(0.25);
        read_through(*operator_window, status_with_link("connecting"));
        auto reopened = read_through(*operator_window, status_with_link("stale")).back();
        EXPECT_EQ(reopened.at("state"), nullptr) << "nothing of the old state survives";
        EXPECT_EQ(attempts(), before + 1);
    }
}

TEST_F(UpstreamTest, FailedAttemptsKeepTheIdentityAndRepeat) {
    struct Case {
        const char* why;
        std::function<void(FakeScript&)> change;
        std::size_t requests;  // how far the attempt got
    } cases[] = {
        {"portal gone", [](FakeScript& s) { s.portal.status = 404; }, 1},
        {"portal never answers", [](FakeScript& s) { s.portal.never = true; }, 1},
        {"challenge gone", [](FakeScript& s) { s.challenge.headers.clear(); }, 2},
        {"password changed", [](FakeScript& s) { s.password = "changed"; }, 3},
        {"no longer a K310", [](FakeScript& s) { s.device_info.body = R"({"role": "Station", "hardware": "K9"})"; },
         3},
        {"opening refused", [](FakeScript& s) { s.socket_refusal = FakeAnswer{403, "no", {}}; }, 4},
        {"opening redirected",
         [](FakeScript& s) { s.socket_refusal = FakeAnswer{307, "", {{"Location", "/elsewhere"}}}; }, 4},
    };
    auto operator_window = open_operator();
    connect_station();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        station.script(c.change);
        station.close_sockets();
        read_through(*operator_window, status_with_link("disconnected"));
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::size_t seen = station.requests().size();
            bridge.advance(3.0);
            read_through(*operator_window, status_with_link("connecting"));
            auto failed = read_through(*operator_window, status_with_link("disconnected")).back();
            EXPECT_EQ(failed.at("station").at("device_id"), "K310-0042");
            EXPECT_EQ(station.requests().size(), seen + c.requests);
        }
        station.script([](FakeScript& s) { s = FakeScript{}; });
        bridge.advance(3.0);
        read_through(*operator_window, status_with_link("stale"));
    }
}

// A Station that adds new members with every state, compact (merged from the members' texts) or spaced (parsed),
// many small ones or few large ones: the snapshot never holds more than its bounds, the link is dropped as faulty
// when a state would pass them, and each new connection starts afresh, so it goes on like this for ever.
TEST_F(UpstreamTest, AStationThatAddsMembersForeverIsDroppedAtTheSnapshotBounds) {
    struct Case {
        const char* what;
        int members;          // new members in each state
        std::size_t padding;  // characters of each new member's text value; 0: the value 0
        bool spaced;
    } cases[] = {
        {"many small members, compact", 8, 0, false},
        {"many small members, spaced", 8, 0, true},
        {"large members, compact", 1, 1000, false},
        {"large members, spaced", 1, 1000, true},
    };
    auto operator_window = open_operator();
    connect_station();
    read_through(*operator_window, status_with_link("stale"));
    std::int64_t time = 0;
    for (const auto& c : cases) {
        for (int connection = 0; connection < 2; ++connection) {
            SCOPED_TRACE(std::string(c.what) + ", connection " + std::to_string(connection));
            const std::size_t attempts_before = attempts();
            std::size_t largest_keys = 0, largest_size = 0;
            bool dropped = false;
            for (int sent = 0; sent < 400 && !dropped; ++sent) {
                ++time;
                const std::string colon = c.spaced ? ": " : ":", comma = c.spaced ? ", " : ",";
                std::string state = "{\"time\"" + colon + std::to_string(time);
                for (int member = 0; member < c.members; ++member) {
                    state += comma + "\"m" + std::to_string(time) + "_" + std::to_string(member) + "\"" + colon +
                             (c.padding ? "\"" + std::string(c.padding, 'p') + "\"" : "0");
                }
                station.push(state + "}");
                auto seen = read_through(*operator_window, [&](const json::object& m) {
                    return status_with_link("disconnected")(m) ||
                           (status_with_link("connected")(m) && m.at("state").at("time") == time);
                }).back();
                dropped = seen.at("link") == "disconnected";
                if (!dropped) {
                    largest_keys = std::max(largest_keys, seen.at("state").as_object().size());
                    largest_size = std::max(largest_size, json::serialize(seen.at("state")).size());
                }
                auto [keys, size] = bridge.on_loop([&] {
                    return std::pair(bridge.bridge->snapshot.size(), bridge.bridge->snapshot.json_size());
                });
                ASSERT_LE(keys, Bridge::snapshot_key_limit);
                ASSERT_LE(size, Bridge::snapshot_size_limit);
            }
            ASSERT_TRUE(dropped) << "the snapshot grew to " << largest_keys << " members, " << largest_size << " bytes";
            EXPECT_TRUE(bridge.on_loop([&] { return bridge.bridge->snapshot.empty() && !bridge.bridge->upstream; }));
            // Dropped at the bound, not before: one more state's worth of members would have passed it.
            const std::size_t member_size = 10 + (c.padding ? c.padding + 2 : 1);
            EXPECT_TRUE(largest_keys + c.members > Bridge::snapshot_key_limit ||
                        largest_size + c.members * member_size > Bridge::snapshot_size_limit)
                << largest_keys << " members, " << largest_size << " bytes";
            bridge.advance(3.0);
            read_through(*operator_window, status_with_link("stale"));
            EXPECT_EQ(attempts(), attempts_before + 1);
        }
    }
}

TEST_F(UpstreamTest, NewIdentityAfterAReconnectionReachesClients) {
    auto viewer = open_viewer();
    connect_station();
    station.script([](FakeScript& s) {
        s.device_info.body = R"({"role": "Station", "hardware": "K310", "firmware": "2.5.0", "device_id": "K310-0042",)"
                             R"( "boot_id": 18})";
    });
    station.close_sockets();
    ASSERT_TRUE(wait_for_link("disconnected"));
    bridge.advance(3.0);
    auto reopened = read_through(*viewer, [](const json::object& m) {
        return status_with_link("stale")(m) && m.at("station").at("boot_id") == 18;
    }).back();
    EXPECT_EQ(reopened.at("station").at("firmware"), "2.5.0");
}

}  // namespace
}  // namespace pistavolo::testing
