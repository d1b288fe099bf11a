// pistavolo-bridge on the networks it lives on: phones behind a crowded access point (delay, loss, a rate cap),
// a phone that vanishes, a phone whose link freezes, and a Station at the edge of its Wi-Fi's range. Each link
// is a BadLink relay; the ages of the states shown are measured on the test's one clock.
#include "integration/load/bridge_under_load.h"
#include "support/bad_link.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <future>
#include <iostream>
#include <thread>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

const std::string no_ack = "No Station ACK; outcome unknown. Consult state, do not replay.";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A state that allows commands, stamped with the time the Station sends it.
std::function<std::string(std::size_t)> stamped_states(std::int64_t first, std::size_t padding) {
    return [first, padding = std::string(padding, 'x')](std::size_t i) {
        return R"({"time": )" + std::to_string(first + static_cast<std::int64_t>(i)) + R"(, "sent": )" +
               std::to_string(now_ns()) + R"(, "command_protocol": 1, "control_role": "operator", "padding": ")" +
               padding + "\"}";
    };
}

const json::object* state_of(const json::object& message) {
    if (type_of(message) != "state") return nullptr;
    return message.at("state").if_object();
}

std::int64_t clients_in(const json::object& status) { return status.at("clients").as_int64(); }

// What a phone saw: the age of every stamped state it was shown, when it arrived.
struct PhoneView {
    std::vector<double> ages;
    std::int64_t newest = 0;  // `time` of the newest state shown
    bool ended = false;       // the connection ended while watching
    CloseSeen close;

    double percentile(double share) const {
        if (ages.empty()) return 1e9;
        auto sorted = ages;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
    }
};

// Reads the phone on a thread of its own until it shows state `last` or `seconds` pass.
std::future<PhoneView> watch_phone(TestClient& phone, std::int64_t last, double seconds) {
    return std::async(std::launch::async, [&phone, last, seconds] {
        PhoneView view;
        auto deadline = after_seconds(seconds);
        while (view.newest < last && seconds_left(deadline) > 0) {
            json::object message;
            try {
                message = json::parse(phone.read(std::max(seconds_left(deadline), 0.01))).as_object();
            } catch (const boost::system::system_error& error) {
                if (error.code() != boost::asio::error::timed_out) view.ended = true;
                break;
            }
            const auto* state = state_of(message);
            if (!state || !state->contains("sent")) continue;
            view.ages.push_back(static_cast<double>(now_ns() - state->at("sent").as_int64()) / 1e9);
            view.newest = state->at("time").as_int64();
        }
        return view;
    });
}

// A phone on the venue network behind a link of its own. The relay listens on a loopback address of its own at
// the bridge's port, so that the phone's Host and Origin are those of a browser that came for the bridge.
struct Phone {
    Phone(int number, LinkConditions conditions, const std::string& session_path)
        : address("127.0.0." + std::to_string(number + 1)),
          link(address, bridge_port, venue_address, bridge_port, conditions) {
        client = std::make_unique<TestClient>(bridge_port, session_path + "/ws", same_origin(bridge_port), address);
        EXPECT_EQ(type_of(client->read_json(10)), "hello");
    }
    std::string address;
    BadLink link;
    std::unique_ptr<TestClient> client;
};

using BadNetwork = BridgeUnderLoad;

// Phones behind 300 ms and 3 % loss, or behind 256 kbit/s, while the Station sends 1 KB states 50 times a
// second: both stay connected, are shown recent states (the stream thinned to what each link carries) and get
// to the newest one.
TEST_F(BadNetwork, PhonesOnLossyAndCappedLinksStayConnectedAndSeeRecentStates) {
    struct Case {
        const char* link;
        LinkConditions conditions;
    };
    const Case cases[] = {
        {"300 ms and 3 % loss", {.delay = 0.15, .loss = 0.03}},
        {"256 kbit/s and 50 ms", {.delay = 0.025, .rate = 32000}},
    };
    std::vector<std::unique_ptr<Phone>> phones;
    for (const auto& c : cases) {
        phones.push_back(std::make_unique<Phone>(static_cast<int>(phones.size()) + 1, c.conditions,
                                                 operator_window->session_path()));
    }
    const std::int64_t first = station_time + 1, count = 500, last = first + count - 1;
    std::vector<std::future<PhoneView>> views;
    for (auto& phone : phones) views.push_back(watch_phone(*phone->client, last, 25));
    station->flood(50, std::chrono::seconds(10), stamped_states(first, 1000));
    EXPECT_TRUE(operator_window->read_until(live_time(last), 25));
    for (std::size_t i = 0; i < phones.size(); ++i) {
        auto view = views[i].get();
        const auto* link = cases[i].link;
        EXPECT_FALSE(view.ended) << link << ": the phone was cut";
        EXPECT_EQ(view.newest, last) << link << ": the phone never showed the newest state";
        // Bounds with room for a busy machine; the figures line tells what this run saw.
        EXPECT_LT(view.percentile(0.5), 1.5) << link;
        EXPECT_LT(view.percentile(0.99), 4.0) << link;
        std::cout << "[figures] phone behind " << link << ": " << view.ages.size() << " of " << count
                  << " states shown, age p50 " << view.percentile(0.5) << " s, p99 " << view.percentile(0.99)
                  << " s" << std::endl;
    }
    station_time = last;
    phones.clear();
    expect_recovered("phones on lossy and capped links");
}

// Run by hand (--gtest_also_run_disabled_tests) for the README's figures: phones on ever worse links, one at a
// time, while 1 KB states come 50 times a second; whether each is told to reconnect, and how old its states are.
TEST_F(BadNetwork, DISABLED_HowBadALinkAPhoneSurvives) {
    const LinkConditions links[] = {
        {.delay = 0.025, .rate = 16000}, {.delay = 0.025, .rate = 8000}, {.delay = 0.025, .rate = 4000},
        {.delay = 0.025, .rate = 2000},  {.delay = 0.15, .loss = 0.1},   {.delay = 0.15, .loss = 0.2},
        {.delay = 0.15, .loss = 0.3},    {.delay = 0.5, .loss = 0.15},
    };
    int number = 1;
    for (const auto& conditions : links) {
        Phone phone(number++, conditions, operator_window->session_path());
        const std::int64_t first = station_time + 1, last = first + 399;
        auto view = watch_phone(*phone.client, last, 14);
        station->flood(50, std::chrono::seconds(8), stamped_states(first, 1000));
        EXPECT_TRUE(operator_window->read_until(live_time(last), 20));
        station_time = last;
        auto seen = view.get();
        std::cout << "[figures] delay " << conditions.delay << " s, loss " << conditions.loss << ", rate "
                  << conditions.rate << " B/s: " << (seen.ended ? "closed" : "connected") << ", " << seen.ages.size()
                  << " states shown, age p50 " << seen.percentile(0.5) << " s, p99 " << seen.percentile(0.99)
                  << " s" << std::endl;
    }
}

// A phone that vanishes without a word (its link black-holed) while the Station streams: the bridge gives up its
// sends and frees its place long before a heartbeat without pongs would.
TEST_F(BadNetwork, AVanishingPhoneFreesItsPlace) {
    Phone phone(1, {}, operator_window->session_path());
    ASSERT_TRUE(operator_window->read_until([](const json::object& m) { return type_of(m) == "state" && clients_in(m) == 2; }));
    phone.link.set({.black_hole = true});
    const auto vanished = std::chrono::steady_clock::now();
    const std::int64_t first = station_time + 1;
    station->flood(20, std::chrono::seconds(20), stamped_states(first, 2000));
    EXPECT_TRUE(operator_window->read_until(
        [](const json::object& m) { return type_of(m) == "state" && clients_in(m) == 1; }, 20))
        << "the vanished phone still holds its place";
    std::chrono::duration<double> freed = std::chrono::steady_clock::now() - vanished;
    std::cout << "[figures] vanished phone freed its place after " << freed.count() << " s" << std::endl;
    EXPECT_TRUE(operator_window->read_until(live_time(first + 399), 25));
    station_time = first + 399;
    expect_recovered("a vanishing phone");
}

// A phone whose link freezes for 3 s, past the send limit, while 8 KB states come 50 times a second: when the
// link is back it reads whole statuses and then the slow-client close, which tells the page to reconnect.
TEST_F(BadNetwork, APhoneWhoseLinkFreezesGetsTheSlowClientClose) {
    Phone phone(1, {}, operator_window->session_path());
    const std::int64_t first = station_time + 1;
    station->flood(50, std::chrono::seconds(6), stamped_states(first, 8000));
    auto seen = std::async(std::launch::async, [&] {
        std::vector<std::string> messages;
        auto close = phone.client->read_close(20, &messages);
        return std::make_pair(close, messages);
    });
    auto operator_saw_all = std::async(std::launch::async, [&] { return operator_window->read_until(live_time(first + 299), 20); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    phone.link.set({.black_hole = true});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    phone.link.set({});
    auto [close, messages] = seen.get();
    EXPECT_EQ(close.code, 1013) << close.reason;
    EXPECT_EQ(close.reason, "Slow client: reconnect");
    for (const auto& message : messages) EXPECT_NO_THROW(json::parse(message)) << "a status cut short";
    EXPECT_TRUE(operator_saw_all.get());
    station_time = first + 299;
    expect_recovered("a phone whose link froze");
}

// The Station behind a link of its own, which the test makes worse as it goes.
class BadStationLink : public BridgeUnderLoad {
protected:
    unsigned short station_entry(unsigned short port) override {
        link.emplace(station_address, 0, station_address, port);
        // The page the bridge opens the Station's WebSocket from is the relay's address.
        station->script([&](FakeScript& s) { s.origin = "http://" + std::string(station_address) + ":" + std::to_string(link->port()); });
        return link->port();
    }
    std::optional<BadLink> link;
};

// 200 ms and 10 % loss between the bridge and the Station: every command gets exactly one answer.
TEST_F(BadStationLink, CommandsOverALossyLinkGetExactlyOneOutcomeEach) {
    link->set({.delay = 0.1, .loss = 0.1});
    const std::int64_t first = station_time + 1;
    station->flood(5, std::chrono::seconds(12), stamped_states(first, 100));
    ASSERT_TRUE(operator_window->read_until(live_time(first + 5), 10));
    for (int i = 0; i < 15; ++i) {
        operator_window->send(R"({"reset": true})");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // The last state comes 12 s after the first, well after every answer has had its 3 s.
    EXPECT_TRUE(operator_window->read_until(live_time(first + 59), 20));
    std::cout << "[figures] commands over 200 ms and 10 % loss: " << operator_window->ledger.summary() << std::endl;
    EXPECT_GT(operator_window->ledger.count("ack"), 0u);
    station_time = first + 59;
    link->set({});
    expect_recovered("commands over a lossy Station link");
}

// The Station out of range for 10 s with a command pending: the operator sees "stale" within the staleness
// limit, the command gets one `unknown`, and the first state after the link returns reaches everyone.
TEST_F(BadStationLink, AStationOutOfRangeGivesStaleOneUnknownAndRecovers) {
    auto spectator = open_spectator();
    const std::int64_t first = station_time + 1;
    station->flood(5, std::chrono::seconds(25), stamped_states(first, 100));
    ASSERT_TRUE(operator_window->read_until(live_time(first + 2), 10));
    link->set({.black_hole = true});
    const auto lost = std::chrono::steady_clock::now();
    auto id = operator_window->send(R"({"reset": true})");
    ASSERT_TRUE(operator_window->read_until(status_with_link("stale"), 5)) << "no stale status";
    std::chrono::duration<double> stale_after = std::chrono::steady_clock::now() - lost;
    ASSERT_TRUE(operator_window->read_until(answer_to(id), 8)) << "no outcome for the pending command";
    EXPECT_EQ(type_of(operator_window->last()), "unknown");
    EXPECT_EQ(operator_window->last().at("error").as_string(), no_ack);
    std::this_thread::sleep_for(std::chrono::seconds(10) - (std::chrono::steady_clock::now() - lost));
    link->set({});
    const auto back = std::chrono::steady_clock::now();
    auto live_again = status_with_link("connected");
    // The spectator has not been read meanwhile: it first goes through what it was sent while the link was gone.
    auto spectator_view = std::async(std::launch::async, [&] {
        bool saw_loss = false;
        for (auto deadline = after_seconds(25); seconds_left(deadline) > 0;) {
            auto message = spectator->read_json(std::max(seconds_left(deadline), 0.01));
            if (type_of(message) != "state") continue;
            saw_loss = saw_loss || !live_again(message);
            if (saw_loss && live_again(message)) return true;
        }
        return false;
    });
    EXPECT_TRUE(operator_window->read_until(live_again, 25)) << "the operator never saw the Station again";
    std::chrono::duration<double> recovered = std::chrono::steady_clock::now() - back;
    EXPECT_TRUE(spectator_view.get()) << "the spectator never saw the Station again";
    std::cout << "[figures] Station out of range: stale after " << stale_after.count() << " s, live again "
              << recovered.count() << " s after the link returned; " << operator_window->ledger.summary()
              << std::endl;
    EXPECT_EQ(operator_window->ledger.count("unknown"), 1u);
    EXPECT_TRUE(operator_window->read_until(live_time(first + 124), 25));
    station_time = first + 124;
    spectator->close();
    expect_recovered("a Station out of range");
}

}  // namespace
}  // namespace pistavolo::testing
