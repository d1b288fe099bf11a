// The command relay end to end: the operator's window, the bridge and a fake Station. Every accepted command
// gets exactly one outcome (ack or unknown), every refused one exactly one rejection, and none is ever resent.
#include "integration/link/link_test.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

const std::string invalid = "Invalid or repeated command; never replay";
const std::string no_ack = "No Station ACK; outcome unknown. Consult state, do not replay.";
const std::string send_lost = "Connection lost during send; outcome unknown. Consult state, do not replay.";
const std::string station_lost = "Station disconnected; outcome unknown. Do not replay.";

std::string rejected(const std::string& id, const std::string& error) {
    return R"({"type":"rejected","id":)" + id + R"(,"error":")" + error + "\"}";
}

std::string unknown(const std::string& id, const std::string& error) {
    return R"({"type":"unknown","id":)" + id + R"(,"error":")" + error + "\"}";
}

std::size_t count_of_type(const std::vector<json::object>& messages, const std::string& type) {
    return std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return type_of(m) == type; });
}

// The bridge's end of its one connection to the Station: the only socket in this process whose peer is the
// Station's port. -1 unless there is exactly one.
int upstream_descriptor(unsigned short station_port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == station_port) found.push_back(fd);
    }
    return found.size() == 1 ? found.front() : -1;
}

class RelayTest : public LinkTest {
protected:
    // The operator's window, with the Station connected and ready for commands.
    std::unique_ptr<TestClient> ready_operator() {
        auto window = open_operator();
        connect_station();
        make_ready();
        read_through(*window, status_with_link("connected"));
        return window;
    }
    void acknowledge_automatically(bool on) {
        station.script([on](FakeScript& s) { s.auto_ack = on; });
    }
    // Sends a command and waits until the Station has it (nothing comes back while acknowledgements are off).
    void send_pending(TestClient& window, const std::string& id) {
        std::size_t before = station.frames().size();
        send_command(window, id, R"({"reset": true})");
        ASSERT_TRUE(station.wait_for([&] { return station.frames().size() == before + 1; }));
    }
    bool command_pending() {
        return bridge.on_loop([&] { return bridge.bridge->pending.has_value(); });
    }
};

TEST_F(RelayTest, SendsTheExactFrameAndRelaysTheAcknowledgement) {
    auto window = ready_operator();
    send_command(*window, "1", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), R"({"type":"ack","id":1,"station_ack":{"command_ack":1}})");

    bridge.advance(0.25);
    send_command(*window, "7", R"({"faults": 3, "elimination": 0, "refusals": 1})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), R"({"type":"ack","id":7,"station_ack":{"command_ack":2}})");
    EXPECT_EQ(station.frames(),
              (std::vector<std::string>{R"({"command_id": 1, "reset": true})",
                                        R"({"command_id": 2, "faults": 3, "elimination": 0, "refusals": 1})"}));

    // Numbers match by value; the acknowledgement goes to the operator whole and is never taken as state.
    acknowledge_automatically(false);
    bridge.advance(0.25);
    send_pending(*window, "8");
    station.push(R"({"command_ack": 3.0, "time": 77, "result": "done"})");
    auto ack = next_outcome(*window);
    EXPECT_EQ(type_of(ack), "ack");
    EXPECT_EQ(ack.at("id"), 8);
    EXPECT_EQ(ack.at("station_ack"), json::parse(R"({"command_ack": 3.0, "time": 77, "result": "done"})"));
    EXPECT_EQ(bridge.on_loop([&] { return json::serialize(bridge.bridge->snapshot.object()); }),
              R"({"time":1,"command_protocol":1,"control_role":"operator"})");
    EXPECT_FALSE(command_pending());
}

TEST_F(RelayTest, RefusesInvalidEnvelopesWithTheIdAsReceived) {
    auto window = ready_operator();
    struct {
        std::string message;
        std::string id;  // as the rejection must echo it
    } cases[] = {
        {R"({"id": 0, "command": {"reset": true}})", "0"},
        {R"({"id": 4294967296, "command": {"reset": true}})", "4294967296"},
        {R"({"id": -1, "command": {"reset": true}})", "-1"},
        {R"({"id": true, "command": {"reset": true}})", "true"},
        {R"({"id": 1.0, "command": {"reset": true}})", "1E0"},
        {R"({"id": "1", "command": {"reset": true}})", "\"1\""},
        {R"({"id": null, "command": {"reset": true}})", "null"},
        {R"({"command": {"reset": true}})", "null"},
        {R"([1, {"reset": true}])", "null"},
        {R"("reset")", "null"},
        {R"({"id": 1})", "1"},
        {R"({"id": 1, "command": {}})", "1"},
        {R"({"id": 1, "command": {"reset": 1}})", "1"},
        {R"({"id": 1, "command": {"reset": true, "countdown": true}})", "1"},
        {R"({"id": 1, "command": {"faults": 1, "fault_delta": 1}})", "1"},
        {R"({"id": 1, "command": {"faults": 256}})", "1"},
    };
    for (const auto& c : cases) {
        window->write(c.message);
        EXPECT_EQ(json::serialize(next_outcome(*window)), rejected(c.id, invalid)) << c.message;
    }
    EXPECT_TRUE(station.frames().empty());

    // An invalid command does not use its id up; an accepted or refused valid one does. Ids may skip.
    struct {
        std::string id;
        std::string outcome;
    } sequence[] = {{"1", "ack"}, {"1", "rejected"}, {"7", "ack"}, {"5", "rejected"}, {"7", "rejected"},
                    {"4294967295", "ack"}, {"4294967295", "rejected"}};
    for (const auto& step : sequence) {
        bridge.advance(0.25);
        send_command(*window, step.id, R"({"countdown": true})");
        auto outcome = next_outcome(*window);
        EXPECT_EQ(type_of(outcome), step.outcome) << step.id;
        if (step.outcome == "rejected") {
            EXPECT_EQ(json::serialize(outcome), rejected(step.id, invalid));
        }
    }
    EXPECT_EQ(station.frames().size(), 3u);
}

TEST_F(RelayTest, RateLimitUsesTheIdUp) {
    auto window = ready_operator();
    send_command(*window, "1", R"({"reset": true})");
    EXPECT_EQ(type_of(next_outcome(*window)), "ack");
    send_command(*window, "2", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("2", "Command rate limit"));
    send_command(*window, "2", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("2", invalid));
    bridge.advance(0.125);
    send_command(*window, "3", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("3", "Command rate limit"));
    bridge.advance(0.125);
    send_command(*window, "4", R"({"reset": true})");
    EXPECT_EQ(type_of(next_outcome(*window)), "ack") << "0.25 s after the last accepted command";
    EXPECT_EQ(station.frames().size(), 2u);
}

TEST_F(RelayTest, RejectionsComeInTheirOrder) {
    auto window = ready_operator();
    acknowledge_automatically(false);
    send_pending(*window, "1");
    send_command(*window, "2", R"({"faults": 300})");  // invalid beats everything
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("2", invalid));
    send_command(*window, "3", R"({"reset": true})");  // too soon and pending: the rate limit speaks
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("3", "Command rate limit"));
    bridge.advance(0.25);
    send_command(*window, "4", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("4", "Wait for Station acknowledgement"));
    bridge.advance(2.0);  // the state is stale now, and the command still pending
    send_command(*window, "5", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("5", "Wait for Station acknowledgement"));
    station.push(R"({"command_ack": 1})");
    EXPECT_EQ(type_of(next_outcome(*window)), "ack");
    send_command(*window, "6", R"({"reset": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), rejected("6", "Station not ready"));
    EXPECT_EQ(station.frames().size(), 1u);
}

struct ReadinessCase {
    const char* name;
    bool logged_in;
    std::string state;          // pushed by the Station, when not empty
    double age = 0.0;           // seconds that pass after it
    bool station_gone = false;  // the Station then closes the socket
    bool ready = false;
};

void PrintTo(const ReadinessCase& c, std::ostream* out) { *out << c.name; }

class ReadinessTest : public RelayTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(ReadinessTest, CommandsNeedALiveOperatorState) {
    const auto& c = GetParam();
    auto window = open_operator();
    if (c.logged_in) connect_station();
    if (!c.state.empty()) {
        station.push(c.state);
        ASSERT_TRUE(wait_for_link("connected"));
    }
    if (c.age > 0) bridge.advance(c.age);
    if (c.station_gone) {
        station.close_sockets();
        ASSERT_TRUE(wait_for_link("disconnected"));
    }
    send_command(*window, "1", R"({"reset": true})");
    auto outcome = next_outcome(*window);
    if (c.ready) {
        EXPECT_EQ(type_of(outcome), "ack");
    } else {
        EXPECT_EQ(json::serialize(outcome), rejected("1", "Station not ready"));
        EXPECT_TRUE(station.frames().empty());
    }
}

const std::string operator_state = R"({"time": 1, "command_protocol": 1, "control_role": "operator"})";

INSTANTIATE_TEST_SUITE_P(
    Table, ReadinessTest,
    ::testing::Values(
        ReadinessCase{"NotLoggedIn", false, ""},
        ReadinessCase{"OpenWithoutState", true, ""},
        ReadinessCase{"Ready", true, operator_state, 0.0, false, true},
        ReadinessCase{"ProtocolAsReal", true, R"({"time": 1, "command_protocol": 1.0, "control_role": "operator"})",
                      0.0, false, true},
        ReadinessCase{"NoProtocol", true, R"({"time": 1, "control_role": "operator"})"},
        ReadinessCase{"OtherProtocol", true, R"({"time": 1, "command_protocol": 2, "control_role": "operator"})"},
        ReadinessCase{"ProtocolAsText", true, R"({"time": 1, "command_protocol": "1", "control_role": "operator"})"},
        ReadinessCase{"NoControlRole", true, R"({"time": 1, "command_protocol": 1})"},
        ReadinessCase{"OtherControlRole", true, R"({"time": 1, "command_protocol": 1, "control_role": "viewer"})"},
        ReadinessCase{"StateTwoSecondsOld", true, operator_state, 2.0, false, true},
        ReadinessCase{"StateOlderThanTwoSeconds", true, operator_state, 2.5},
        ReadinessCase{"StationGone", true, operator_state, 0.0, true}),
    [](const ::testing::TestParamInfo<ReadinessCase>& info) { return std::string(info.param.name); });

TEST_F(RelayTest, MissingAcknowledgementGivesOneUnknownAndReconnects) {
    auto window = ready_operator();
    acknowledge_automatically(false);
    send_pending(*window, "1");
    // Acknowledgements of something else are ignored.
    station.push(R"({"command_ack": 2})");
    station.push(R"({"command_ack": "1"})");
    station.push(R"({"command_ack": null})");
    bridge.advance(3.0);
    EXPECT_TRUE(command_pending()) << "3 seconds is not yet too late";

    bridge.advance(0.5);
    auto seen = read_through(*window, status_with_link("disconnected"));
    EXPECT_TRUE(station.wait_for([&] { return station.open_sockets() == 0; })) << "the upstream stayed open";
    bridge.advance(3.0);
    auto more = read_through(*window, status_with_link("stale"));
    seen.insert(seen.end(), more.begin(), more.end());

    ASSERT_EQ(count_of_type(seen, "unknown"), 1u);
    EXPECT_EQ(count_of_type(seen, "ack"), 0u);
    auto outcome = std::find_if(seen.begin(), seen.end(), message_of_type("unknown"));
    EXPECT_EQ(json::serialize(*outcome), unknown("1", no_ack));

    // A new connection numbers its commands from 1 again.
    acknowledge_automatically(true);
    make_ready(5);
    send_command(*window, "2", R"({"coursewalk": true})");
    EXPECT_EQ(json::serialize(next_outcome(*window)), R"({"type":"ack","id":2,"station_ack":{"command_ack":1}})");
    EXPECT_EQ(station.frames().back(), R"({"command_id": 1, "coursewalk": true})");
    EXPECT_EQ(station.frames().size(), 2u) << "nothing was resent";
}

TEST_F(RelayTest, FailedSendGivesOneUnknownAndReconnects) {
    auto window = ready_operator();
    // The Station stops reading and the bridge's side of the connection can no longer send: the next send fails
    // while the bridge still believes the socket open.
    station.go_deaf();
    ASSERT_TRUE(station.wait_for([&] { return station.open_sockets() == 0; }));
    int upstream = upstream_descriptor(station.port());
    ASSERT_GE(upstream, 0);
    ASSERT_EQ(::shutdown(upstream, SHUT_WR), 0);

    send_command(*window, "1", R"({"reset": true})");
    auto seen = read_through(*window, status_with_link("disconnected"));
    bridge.advance(3.0);
    auto more = read_through(*window, status_with_link("stale"));
    seen.insert(seen.end(), more.begin(), more.end());

    ASSERT_EQ(count_of_type(seen, "unknown"), 1u);
    EXPECT_EQ(json::serialize(*std::find_if(seen.begin(), seen.end(), message_of_type("unknown"))),
              unknown("1", send_lost));
    EXPECT_FALSE(command_pending());
}

TEST_F(RelayTest, DisconnectWhilePendingGivesOneUnknown) {
    auto window = ready_operator();
    acknowledge_automatically(false);
    send_pending(*window, "9");
    ASSERT_EQ(disconnect().status, 200);

    auto seen = read_through(*window, [](const json::object& m) {
        return type_of(m) == "state" && m.at("station").as_object().empty();
    });
    ASSERT_EQ(count_of_type(seen, "unknown"), 1u);
    auto outcome = std::find_if(seen.begin(), seen.end(), message_of_type("unknown"));
    EXPECT_EQ(json::serialize(*outcome), unknown("9", station_lost));
    // After the outcome only the link's end: first (unless a newer status replaced it in the queue) with the
    // Station's identity, last without it.
    for (auto later = outcome + 1; later != seen.end(); ++later) {
        EXPECT_EQ(type_of(*later), "state");
        EXPECT_EQ(later->at("link"), "disconnected");
        if (later + 1 != seen.end()) {
            EXPECT_EQ(later->at("station").at("boot_id"), 17);
        }
    }
    EXPECT_FALSE(command_pending());
}

TEST_F(RelayTest, ShutdownGivesTheOutcomeAndStatusBeforeClosing) {
    auto window = ready_operator();
    auto viewer = open_viewer();
    acknowledge_automatically(false);
    send_pending(*window, "3");

    auto viewer_close = std::async(std::launch::async, [&] { return viewer->read_close(); });
    auto stopping = std::async(std::launch::async, [&] { bridge.stop(); });
    auto seen = read_through(*window, [](const json::object& m) {
        return type_of(m) == "state" && m.at("station").as_object().empty();
    });
    EXPECT_EQ(count_of_type(seen, "unknown"), 1u);
    EXPECT_EQ(json::serialize(*std::find_if(seen.begin(), seen.end(), message_of_type("unknown"))),
              unknown("3", station_lost));
    EXPECT_EQ(seen.back().at("link"), "disconnected");
    auto closed = window->read_close();
    EXPECT_EQ(closed.code, 1001);
    EXPECT_EQ(closed.reason, "PC bridge stopped");
    auto viewer_closed = viewer_close.get();
    EXPECT_EQ(viewer_closed.code, 1001);
    EXPECT_EQ(viewer_closed.reason, "PC bridge stopped");
    stopping.get();
}

TEST_F(RelayTest, CredentialsNeverPrinted) {
    ::testing::internal::CaptureStderr();
    {
        auto window = ready_operator();
        send_command(*window, "1", R"({"reset": true})");
        next_outcome(*window);
        station.script([](FakeScript& s) { s.password = "rotated"; });  // the next attempts are refused
        station.push("junk");
        read_through(*window, status_with_link("disconnected"));
        bridge.advance(3.0);
        read_through(*window, status_with_link("connecting"));
        read_through(*window, status_with_link("disconnected"));
        ASSERT_EQ(disconnect().status, 200);
    }
    std::string printed = ::testing::internal::GetCapturedStderr();
    station.script([](FakeScript& s) { s.password = "s3cret:word"; });
    std::string header = station.authorization();
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(header.substr(6)), std::string::npos) << printed;
    EXPECT_FALSE(bridge.on_loop([&] { return bridge.bridge->auth.has_value(); }));
}

}  // namespace
}  // namespace pistavolo::testing
