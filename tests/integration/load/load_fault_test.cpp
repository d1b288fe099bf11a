// pistavolo-bridge under load and faults: floods of connections, requests that never end, garbage, a spectator
// that stops reading, a Station that floods, stalls, dies or restarts. Each case ends with the checks of
// BridgeUnderLoad::expect_recovered.
#include "integration/load/bridge_under_load.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

const std::string client_limit = "Client limit reached; operator reserved";
const std::string no_ack = "No Station ACK; outcome unknown. Consult state, do not replay.";
const std::string station_lost = "Station disconnected; outcome unknown. Do not replay.";

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

std::int64_t clients_in(const json::object& status) { return status.at("clients").as_int64(); }

// Reads a spectator on a thread of its own until it has seen a status that passes `until`; how many messages
// it read, or -1 when the connection ended or `seconds` passed first.
std::future<long> watch_spectator(TestClient& spectator, MessageTest until, double seconds) {
    return std::async(std::launch::async, [&spectator, until = std::move(until), seconds]() -> long {
        auto deadline = after_seconds(seconds);
        for (long read = 1; seconds_left(deadline) > 0; ++read) {
            try {
                if (until(spectator.read_json(std::max(seconds_left(deadline), 0.01)))) return read;
            } catch (const std::exception&) {
                return -1;
            }
        }
        return -1;
    });
}

// A status that has passed both tests, each in some message, in any order.
MessageTest both_seen(MessageTest first, MessageTest second) {
    auto seen = std::make_shared<std::pair<bool, bool>>();
    return [=](const json::object& message) {
        seen->first = seen->first || first(message);
        seen->second = seen->second || second(message);
        return seen->first && seen->second;
    };
}

MessageTest with_clients(std::int64_t count) {
    return [count](const json::object& message) {
        return type_of(message) == "state" && clients_in(message) == count;
    };
}

TEST_F(BridgeUnderLoad, OpeningsBeyondTheClientLimitAreRefusedAndNoneHangs) {
    std::vector<std::unique_ptr<TestClient>> spectators;
    for (int i = 0; i < 9; ++i) spectators.push_back(open_spectator());
    ASSERT_TRUE(operator_window->read_until(with_clients(10)));
    auto full = figures();

    const std::string opening = websocket_opening(operator_window->session_path() + "/ws");
    long first_round_kib = 0;
    for (int round = 1; round <= 2; ++round) {
        // In waves of 50 at once, within what one venue address may hold open before it becomes a WebSocket.
        std::map<int, int> statuses;
        int refused = 0;
        for (int wave = 0; wave < 4; ++wave) {
            std::vector<std::unique_ptr<RawConnection>> openings;
            for (int i = 0; i < 50; ++i) {
                openings.push_back(std::make_unique<RawConnection>());
                openings.back()->send(opening);
            }
            auto deadline = after_seconds(30);
            for (auto& connection : openings) {
                connection->read_answer(std::max(seconds_left(deadline), 0.0));
                ++statuses[connection->answer_status()];
                refused += connection->answer_status() == 503 && connection->answer_body() == client_limit;
            }
            openings.clear();
            // Each wave is let go of before the next, which would otherwise count beside it.
            EXPECT_TRUE(wait_for_descriptors(full.open_descriptors))
                << figures().open_descriptors << " vs " << full.open_descriptors;
        }
        EXPECT_EQ(refused, 200) << "round " << round << ": 101 answers " << statuses[101] << ", none "
                                << statuses[0];
        EXPECT_TRUE(wait_for_descriptors(full.open_descriptors))
            << figures().open_descriptors << " vs " << full.open_descriptors;
        auto after = figures();
        std::cout << "[figures] round " << round << ": resident KiB " << full.resident_kib << " -> "
                  << after.resident_kib << std::endl;
        // The same load again must not keep more: what a refused opening costs is given back.
        if (round == 1) first_round_kib = after.resident_kib;
        if (round == 2) {
            EXPECT_LT(after.resident_kib - first_round_kib, 4 * 1024);
        }
    }

    try {
        TestClient second_operator(bridge_port, manage_path + "/ws", same_origin(bridge_port));
        ADD_FAILURE() << "a second operator window was admitted";
    } catch (const HandshakeRefused& refusal) {
        EXPECT_EQ(refusal.status, 409);
        EXPECT_EQ(refusal.body, "One operator window only");
    }
    ASSERT_NO_FATAL_FAILURE(make_ready());
    EXPECT_EQ(clients_in(operator_window->last()), 10);

    for (auto& spectator : spectators) spectator->close();
    spectators.clear();
    ASSERT_TRUE(operator_window->read_until(with_clients(1)));
    expect_recovered("200 openings beyond the client limit, twice");
}

TEST_F(BridgeUnderLoad, HalfOpenAndSlowRequestsAreClosedByTheReadLimitOrFreedWhenThePeerLeaves) {
    const std::string host = "Host: " + std::string(venue_address) + ":" + std::to_string(bridge_port) + "\r\n";
    const std::string endless_head = "GET / HTTP/1.1\r\n" + host + "X-Slow: ";
    // 60 in all: what one venue address may hold open before its requests are whole.
    std::vector<std::unique_ptr<RawConnection>> silent, partial, dribbling;
    for (int i = 0; i < 25; ++i) silent.push_back(std::make_unique<RawConnection>());
    for (int i = 0; i < 25; ++i) {
        partial.push_back(std::make_unique<RawConnection>());
        partial.back()->send("GET / HTTP/1.1\r\nHo");
    }
    for (int i = 0; i < 10; ++i) {
        dribbling.push_back(std::make_unique<RawConnection>());
        dribbling.back()->send(endless_head.substr(0, 1));
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_descriptors(baseline.open_descriptors + 60)) << figures().open_descriptors;

    // Meanwhile the bridge serves others, a head sent one byte at a time included.
    {
        RawConnection slow_but_whole;
        for (char c : "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n") {
            slow_but_whole.send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(slow_but_whole.read_answer(10));
        EXPECT_EQ(slow_but_whole.answer_status(), 200);
        open_spectator()->close();
    }

    // Peers that go away are freed at once.
    silent.resize(12);
    partial.resize(12);
    EXPECT_TRUE(wait_for_descriptors(baseline.open_descriptors + 34)) << figures().open_descriptors;

    // The others are ended by the bridge's read limit; the dribblers send a byte every quarter second until then.
    auto deadline = after_seconds(30);
    auto all_ended = [&] {
        bool all = true;
        for (auto* group : {&silent, &partial, &dribbling}) {
            for (auto& connection : *group) all = connection->wait_closed(0.001) && all;
        }
        return all;
    };
    for (std::size_t sent = 1; !all_ended() && seconds_left(deadline) > 0; ++sent) {
        for (auto& connection : dribbling) {
            if (!connection->ended) connection->send(sent < endless_head.size() ? endless_head.substr(sent, 1) : "a");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(all_ended()) << "some connections were still open after " << took << " s";
    std::size_t answered = 0;
    for (auto* group : {&silent, &partial, &dribbling}) {
        for (auto& connection : *group) answered += !connection->received.empty();
    }
    std::cout << "[figures] 34 unfinished requests ended by the bridge within " << took << " s, " << answered
              << " of them with an answer" << std::endl;
    expect_recovered("60 half-open and slow requests");
}

TEST_F(BridgeUnderLoad, GarbageEndsOnlyItsOwnConnection) {
    const std::string session_ws = operator_window->session_path() + "/ws";
    const std::string host = "Host: " + std::string(venue_address) + ":" + std::to_string(bridge_port) + "\r\n";
    // A masked text frame whose header announces 1 MiB.
    const std::string huge_frame{'\x81', '\xff', 0, 0, 0, 0, 0, 0x10, 0, 0, 'k', 'e', 'y', '!'};
    // Either the connection is cut at once or a plain refusal comes first; never a served page.
    const std::set<int> refused_or_cut{0, 400, 431};
    struct Case {
        const char* what;
        bool upgrade_first;  // the bytes follow a successful WebSocket opening
        std::string bytes;
        std::set<int> statuses;  // the HTTP answers allowed before the end
        int close_code = 0;      // the WebSocket close code that must come, when one is specified
    } cases[] = {
        {"random bytes instead of HTTP", false, random_bytes(4096, 1), refused_or_cut},
        {"NUL bytes", false, std::string(2048, '\0'), refused_or_cut},
        {"oversized head", false, "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
         refused_or_cut},
        {"oversized request line", false, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n", refused_or_cut},
        {"a whole request, then garbage", false, "GET / HTTP/1.1\r\n" + host + "\r\n" + random_bytes(512, 2), {200}},
        {"garbage after the upgrade", true, "\xff" + random_bytes(512, 3), {101}},
        {"a frame of 1 MiB announced", true, huge_frame, {101}, 1009},
        {"an unmasked frame", true, std::string{'\x81', '\x05'} + "hello", {101}},
    };
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const auto& c : cases) {
        connections.push_back(std::make_unique<RawConnection>());
        if (c.upgrade_first) {
            connections.back()->send(websocket_opening(session_ws));
            ASSERT_TRUE(connections.back()->read_answer(10)) << c.what;
            ASSERT_EQ(connections.back()->answer_status(), 101) << c.what;
        }
        connections.back()->send(c.bytes);
    }
    auto deadline = after_seconds(15);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& c = cases[i];
        auto& connection = *connections[i];
        EXPECT_TRUE(connection.wait_closed(std::max(seconds_left(deadline), 0.0))) << c.what << ": still open";
        int status = connection.answer_status();
        EXPECT_EQ(c.statuses.count(status), 1u) << c.what << ": " << status;
        auto code = close_code_in(connection.received);
        if (c.close_code) {
            EXPECT_EQ(code, c.close_code) << c.what;
        }
        std::cout << "[figures] " << c.what << ": answered " << status << ", "
                  << (code ? "close code " + std::to_string(*code) : "no close frame") << std::endl;
    }
    expect_recovered("garbage on 8 connections");
}

TEST_F(BridgeUnderLoad, ASpectatorThatStopsReadingIsDroppedWhileTheOthersKeepReceiving) {
    auto healthy = open_spectator();
    auto stalled = open_spectator();
    stalled->shrink_receive_buffer();
    ASSERT_TRUE(operator_window->read_until(with_clients(3)));

    // 30 KB status messages at 100 a second outgrow the kernel's buffers for the stalled one (4 MB at most on
    // each side) within seconds; its next send then outlasts the 2-second limit. The flood goes on well past
    // that, so the stalled spectator must be gone while the state is still live, long before the heartbeat
    // (15 + 7.5 seconds of silence) could drop it.
    const std::int64_t first = station_time + 1, count = 600, last = first + count - 1;
    const std::string padding(30000, 'x');
    station->flood(100, std::chrono::seconds(6), [first, padding](std::size_t i) {
        return R"({"time": )" + std::to_string(first + static_cast<std::int64_t>(i)) +
               R"(, "command_protocol": 1, "control_role": "operator", "padding": ")" + padding + "\"}";
    });
    auto dropped_while_live = [last](const json::object& message) {
        if (type_of(message) != "state" || clients_in(message) != 2) return false;
        const auto* state = message.at("state").if_object();
        return state && state->at("time").as_int64() < last;
    };
    auto healthy_read = watch_spectator(*healthy, both_seen(live_time(last), dropped_while_live), 40);
    EXPECT_TRUE(operator_window->read_until(both_seen(live_time(last), dropped_while_live), 40))
        << "the operator did not see the stalled spectator go while the state was live, or not the newest state";
    long healthy_messages = healthy_read.get();
    EXPECT_GT(healthy_messages, 0) << "the healthy spectator did not see the same";
    station_time = last;
    std::cout << "[figures] stalled spectator: dropped during the flood; the healthy one read " << healthy_messages
              << " status messages of 30 KB" << std::endl;
    stalled.reset();
    healthy->close();
    expect_recovered("a stalled spectator among 30 KB states at 100/s");
}

TEST_F(BridgeUnderLoad, AStationFloodKeepsEveryClientOnTheNewestStateWithBoundedMemory) {
    auto spectator = open_spectator();
    const std::int64_t first = station_time + 1, count = 20000, last = first + count - 1;
    auto before = figures();
    // Half a kilobyte each: 10 MB in all, so that a bridge holding the flood in memory would show it.
    const std::string padding(500, 'x');
    station->flood(10000, std::chrono::seconds(2), [first, padding](std::size_t i) {
        return R"({"time": )" + std::to_string(first + static_cast<std::int64_t>(i)) +
               R"(, "command_protocol": 1, "control_role": "operator", "padding": ")" + padding + "\"}";
    });
    // The newest state is one more, pushed once the flood is out: behind the whole flood when the link held, on
    // a fresh link when a late acknowledgement made the bridge reconnect.
    const std::int64_t newest = last + 1;
    auto spectator_read = watch_spectator(*spectator, live_time(newest), 60);

    // The operator sends a command every 300 ms meanwhile, six in all; each gets exactly one answer.
    std::size_t sent = 0;
    auto last_send = std::chrono::steady_clock::now();
    auto all_answered = [&](const json::object&) {
        if (sent < 6 && std::chrono::steady_clock::now() - last_send > std::chrono::milliseconds(300)) {
            operator_window->send(R"({"fault_delta": 1})");
            ++sent;
            last_send = std::chrono::steady_clock::now();
        }
        const auto& ledger = operator_window->ledger;
        return sent == 6 && ledger.count("ack") + ledger.count("unknown") + ledger.count("rejected") == 6 &&
               station->flooded() == static_cast<std::size_t>(count);
    };
    EXPECT_TRUE(operator_window->read_until(all_answered, 60)) << operator_window->ledger.summary();
    if (operator_window->ledger.count("unknown") != 0) {
        // An acknowledgement stuck behind the flood came too late: the bridge dropped that link and opens a new
        // one, which the newest state must take.
        ASSERT_TRUE(operator_window->read_until(status_with_link("disconnected")));
        ASSERT_TRUE(operator_window->read_until(status_with_link("stale"), 15));
    }
    station->push(R"({"time": )" + std::to_string(newest) + R"(, "command_protocol": 1, "control_role": "operator"})");
    station_time = newest;
    EXPECT_TRUE(operator_window->read_until(live_time(newest), 60)) << json::serialize(operator_window->last());
    long spectator_messages = spectator_read.get();
    EXPECT_GT(spectator_messages, 0) << "the spectator did not get the newest state";
    auto after = figures();

    // Whatever falls behind waits in the kernel's socket buffers or is replaced in the clients' queues: the
    // bridge's peak stays well below the 10 MB that the flood carried.
    EXPECT_LT(after.peak_resident_kib - before.resident_kib, 8 * 1024);
    std::cout << "[figures] flood of " << count << " states: the spectator read " << spectator_messages
              << " status messages; peak resident KiB " << after.peak_resident_kib << " (before " << before.resident_kib
              << "); CPU s " << after.cpu_seconds - before.cpu_seconds << std::endl;
    spectator->close();
    expect_recovered("20000 states at 10000/s");
}

class StationFault : public BridgeUnderLoad {
protected:
    // A command that the Station receives and never acknowledges; its id.
    std::int64_t send_unanswered() {
        station->script([](FakeScript& s) { s.auto_ack = false; });
        make_ready();
        auto before = station->frames().size();
        auto id = operator_window->send(R"({"reset": true})");
        EXPECT_TRUE(station->wait_for([&] { return station->frames().size() == before + 1; }));
        return id;
    }
    std::size_t socket_openings() {
        auto requests = station->requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/timerws"; });
    }
    void expect_outcome(std::int64_t id, const std::string& error) {
        ASSERT_TRUE(operator_window->read_until(answer_to(id))) << "no outcome for command " << id;
        EXPECT_EQ(type_of(operator_window->last()), "unknown");
        EXPECT_EQ(json::serialize(operator_window->last().at("error")), json::serialize(json::value(error)));
    }
};

TEST_F(StationFault, AStallInTheMiddleOfAFrameEndsTheLinkAndThePendingCommandGetsItsOutcome) {
    auto id = send_unanswered();
    auto openings = socket_openings();
    station->stall_mid_frame();
    ASSERT_NO_FATAL_FAILURE(expect_outcome(id, no_ack));
    EXPECT_TRUE(operator_window->read_until(status_with_link("disconnected")));
    EXPECT_TRUE(station->wait_for([&] { return socket_openings() > openings && station->open_sockets() == 1; },
                                  std::chrono::seconds(20)))
        << "the bridge did not open a new WebSocket";
    station->script([](FakeScript& s) { s.auto_ack = true; });
    expect_recovered("a Station stalled in the middle of a frame");
}

TEST_F(StationFault, AStationThatDiesWithACommandPendingGivesOneOutcomeAndIsReconnectedWhenBack) {
    auto id = send_unanswered();
    station.reset();
    ASSERT_NO_FATAL_FAILURE(expect_outcome(id, station_lost));
    EXPECT_TRUE(operator_window->read_until(status_with_link("disconnected")));
    // While it is gone the bridge keeps trying.
    EXPECT_TRUE(operator_window->read_until(status_with_link("connecting")));
    EXPECT_TRUE(operator_window->read_until(status_with_link("disconnected")));
    station.emplace(station_address, station_port);
    expect_recovered("a Station that died with a command pending and came back");
}

TEST_F(StationFault, AStationThatRestartsWithANewBootIdIsFollowedByTheClients) {
    auto boot_id = [](const json::object& status) {
        const auto* id = status.at("station").as_object().if_contains("boot_id");
        return id && id->is_int64() ? id->get_int64() : -1;
    };
    station->push(R"({"time": 500, "before_restart": 1})");
    ASSERT_TRUE(operator_window->read_until(live_time(500)));
    EXPECT_EQ(boot_id(operator_window->last()), 17);
    auto spectator = open_spectator();

    station->restart([](FakeScript& s) {
        s.device_info.body =
            R"({"role": "Station", "hardware": "K310", "firmware": "2.5.0", "device_id": "K310-0042", "boot_id": 18})";
    });
    EXPECT_TRUE(operator_window->read_until(status_with_link("disconnected")));
    // The cut socket may still be counted for a moment; the state below is for the bridge's next one.
    ASSERT_TRUE(station->wait_for([&] { return station->open_sockets() == 0; }, std::chrono::seconds(5)));
    station_time = 0;  // a restarted Station counts from the start
    ASSERT_NO_FATAL_FAILURE(make_ready());
    const auto& status = operator_window->last();
    EXPECT_EQ(boot_id(status), 18);
    EXPECT_EQ(json::serialize(status.at("station").at("firmware")), R"("2.5.0")");
    EXPECT_FALSE(status.at("state").as_object().contains("before_restart")) << json::serialize(status);

    auto spectator_read = watch_spectator(
        *spectator,
        [&](const json::object& message) {
            return live_time(station_time)(message) && boot_id(message) == 18 &&
                   !message.at("state").as_object().contains("before_restart");
        },
        10);
    EXPECT_GT(spectator_read.get(), 0) << "the spectator did not follow the restarted Station";
    spectator->close();
    expect_recovered("a Station restarted with a new boot_id");
}

}  // namespace
}  // namespace pistavolo::testing

namespace pistavolo::testing {
namespace {

// A status that shows the Station state live, and its `time`; nothing for any other message.
std::optional<std::int64_t> live_time_in(const json::object& message) {
    if (type_of(message) != "state") return std::nullopt;
    const auto* state = message.at("state").if_object();
    if (!state) return std::nullopt;
    return state->at("time").as_int64();
}

// The bridge is stopped (SIGSTOP) while the Station writes a burst of states with an acknowledgement in the
// middle, then let go: everything is already received when it reads again, as when it falls behind for want of
// CPU. Every client must get to the final state through a few statuses, not one per state, and the operator
// must get the acknowledgement.
TEST_F(BridgeUnderLoad, ABurstReceivedWhileTheBridgeStoodStillReachesEveryClientAsItsNewestStateAndTheAck) {
    std::vector<std::unique_ptr<TestClient>> spectators;
    for (int i = 0; i < 3; ++i) spectators.push_back(open_spectator());
    ASSERT_TRUE(operator_window->read_until(with_clients(4)));
    station->script([](FakeScript& s) { s.auto_ack = false; });
    constexpr int half = 400;

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(make_ready());
        const auto frames_before = station->frames().size();
        const auto id = operator_window->send(R"({"fault_delta": 1})");
        ASSERT_TRUE(station->wait_for([&] { return station->frames().size() == frames_before + 1; }));
        const auto command_id = json::parse(station->frames().back()).at("command_id");

        ::kill(bridge->pid(), SIGSTOP);
        const std::int64_t first = station_time + 1, last = first + 2 * half - 1;
        for (std::int64_t time = first; time <= last; ++time) {
            station->push(R"({"time": )" + std::to_string(time) + "}");
            if (time == first + half - 1) station->push(R"({"command_ack": )" + json::serialize(command_id) + "}");
        }
        // Time for the Station's thread to hand the whole burst to the kernel.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(bridge->pid(), SIGCONT);
        station_time = last;

        std::vector<std::future<long>> reads;
        for (auto& spectator : spectators) reads.push_back(watch_spectator(*spectator, live_time(last), 20));
        long operator_statuses = 0;
        EXPECT_TRUE(operator_window->read_until(
            [&](const json::object& message) {
                operator_statuses += type_of(message) == "state";
                return live_time(last)(message) && operator_window->ledger.count("ack") == std::size_t(round);
            },
            20))
            << "the final state or the acknowledgement did not reach the operator: "
            << operator_window->ledger.summary();
        for (auto& read : reads) {
            const long statuses = read.get();
            EXPECT_GT(statuses, 0) << "a spectator did not get the final state";
            EXPECT_LT(statuses, half) << "a spectator was sent the burst state by state";
        }
        EXPECT_LT(operator_statuses, half);
        std::cout << "[figures] burst of " << 2 * half << " states: the operator read " << operator_statuses
                  << " statuses" << std::endl;
    }
    operator_window->ledger.expect_each_answered_once();
    EXPECT_EQ(operator_window->ledger.count("ack"), 3u);
    for (auto& spectator : spectators) spectator->close();
    station->script([](FakeScript& s) { s.auto_ack = true; });
    ASSERT_TRUE(operator_window->read_until(with_clients(1)));
    expect_recovered("bursts received while the bridge stood still");
}

// A spectator that stops reading for half a second, as a phone on weak Wi-Fi does, then reads again: what waits for
// it in the kernel on the bridge's side is small, so a status of the present comes within a few messages
// instead of a second's backlog of old ones.
TEST_F(BridgeUnderLoad, ASpectatorThatPausesReadingGetsARecentStateNextNotTheBacklog) {
    auto spectator = open_spectator();
    spectator->shrink_receive_buffer();
    ASSERT_TRUE(operator_window->read_until(with_clients(2)));
    const std::int64_t first = station_time + 1;
    const std::string padding(1000, 'x');
    station->flood(500, std::chrono::milliseconds(2500), [first, padding](std::size_t i) {
        return R"({"time": )" + std::to_string(first + static_cast<std::int64_t>(i)) + R"(, "padding": ")" + padding +
               "\"}";
    });
    auto flowing = [&](const json::object& message) { return live_time_in(message).value_or(0) >= first + 50; };
    auto spectator_flowing = watch_spectator(*spectator, flowing, 20);
    ASSERT_TRUE(operator_window->read_until(flowing));
    ASSERT_GT(spectator_flowing.get(), 0);
    // Half a second, well within the 2 s send limit, which would close it; the operator's window reads on. It
    // stops at a message, not at a time-out: a read given up on leaves the test's client unusable.
    const auto pause_ends = after_seconds(0.5);
    std::int64_t operator_newest = 0;
    ASSERT_TRUE(operator_window->read_until(
        [&](const json::object& message) {
            operator_newest = std::max(operator_newest, live_time_in(message).value_or(0));
            return seconds_left(pause_ends) <= 0;
        },
        10));
    // Recent: what the bridge had already sent the operator, less a quarter of a second of the flood (50 states).
    // Counted from the bridge's own output, not the Station's, so that a bridge starved of CPU on a busy machine,
    // which falls behind the Station for every client alike, does not count as a backlog of this spectator's.
    const std::int64_t recent =
        std::min(first + static_cast<std::int64_t>(station->flooded()), operator_newest) - 50;
    // The operator's window reads on while this thread reads the spectator: left unread for as long as that
    // takes on a busy machine, its own send would outlast the 2 s limit and the bridge would rightly drop it.
    station_time = first + 1249;
    auto operator_reaches_the_end = std::async(std::launch::async, [&] {
        return operator_window->read_until(live_time(station_time), 30);
    });
    int read = 0;
    std::int64_t newest = 0;
    while (newest < recent && read < 200) {
        newest = std::max(newest, live_time_in(spectator->read_json()).value_or(0));
        ++read;
    }
    EXPECT_GE(newest, recent);
    // The kernel buffers on both sides hold a few of these 1 KB statuses; half a second's backlog would be 250.
    EXPECT_LE(read, 40) << "messages read before a recent state";
    std::cout << "[figures] paused spectator: " << read << " messages to a recent state" << std::endl;
    ASSERT_TRUE(operator_reaches_the_end.get()) << "the operator's window did not reach the final state";
    spectator->close();
    ASSERT_TRUE(operator_window->read_until(with_clients(1)));
    expect_recovered("a spectator that paused reading");
}

// Whether /proc/PID/fdinfo/FD shows the close-on-exec flag (O_CLOEXEC among the octal "flags").
bool close_on_exec(pid_t pid, const std::string& fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("flags:", 0) == 0) return (std::stol(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
    return false;
}

// Whatever the C library does when the program starts another one, no descriptor of the bridge goes with it:
// its listeners, the upstream to the Station, the clients' connections and its own event loop's.
TEST_F(BridgeUnderLoad, EveryDescriptorOfTheBridgeIsClosedOnExec) {
    auto spectator = open_spectator();
    std::vector<std::string> inherited;
    int sockets = 0;
    const std::string folder = "/proc/" + std::to_string(bridge->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string fd = entry.path().filename();
        if (std::stoi(fd) <= 2) continue;
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        sockets += target.rfind("socket:", 0) == 0;
        if (!close_on_exec(bridge->pid(), fd)) inherited.push_back(fd + " -> " + target);
    }
    // Two listeners, the upstream, the operator and the spectator at least.
    EXPECT_GE(sockets, 5);
    EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);
}

}  // namespace
}  // namespace pistavolo::testing
