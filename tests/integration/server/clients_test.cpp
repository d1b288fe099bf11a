// Live clients over real sockets: admission, the first two messages, close codes, fanout, slow clients and
// the end of a spectator session.
#include "harness/bridge_harness.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

std::string type_of(const json::object& message) { return std::string(message.at("type").as_string()); }

class ClientsTest : public ::testing::Test {
protected:
    std::unique_ptr<TestClient> open_operator() {
        auto client = std::make_unique<TestClient>(bridge.port, bridge.manage_path() + "/ws", same_origin(bridge.port));
        EXPECT_EQ(type_of(client->read_json()), "hello");
        EXPECT_EQ(type_of(client->read_json()), "state");
        return client;
    }
    std::unique_ptr<TestClient> open_viewer() {
        auto client = std::make_unique<TestClient>(bridge.port, bridge.session_path() + "/ws", same_origin(bridge.port));
        EXPECT_EQ(type_of(client->read_json()), "hello");
        EXPECT_EQ(type_of(client->read_json()), "state");
        return client;
    }
    // Reads status messages until one reports `clients` connected.
    json::object status_with_clients(TestClient& client, int clients) {
        for (int i = 0; i < 20; ++i) {
            auto message = client.read_json();
            if (type_of(message) == "state" && message.at("clients").as_int64() == clients) return message;
        }
        ADD_FAILURE() << "no status with " << clients << " clients";
        return {};
    }

    // The operator's next hello; status messages of the closed spectators' departure may come before it.
    json::object next_hello(TestClient& client) {
        for (int i = 0; i < 20; ++i) {
            auto message = client.read_json();
            if (type_of(message) != "state") return message;
        }
        ADD_FAILURE() << "no hello";
        return {};
    }

    BridgeHarness bridge{HarnessOptions{{"10.77.0.1"}}};
};

TEST_F(ClientsTest, HelloFirstThenStatus) {
    TestClient viewer(bridge.port, bridge.session_path() + "/ws", same_origin(bridge.port));
    EXPECT_EQ(viewer.read(), R"({"type":"hello","role":"viewer","session_url":null,"session_hours":null})");
    auto status = viewer.read_json();
    EXPECT_EQ(json::serialize(status),
              R"({"type":"state","link":"disconnected","state":null,"clients":1,"limit":10,"station":{},)"
              R"("operator_connected":false})");

    TestClient operator_window(bridge.port, bridge.manage_path() + "/ws", same_origin(bridge.port));
    auto hello = operator_window.read_json();
    EXPECT_EQ(hello.at("role"), "operator");
    EXPECT_EQ(hello.at("session_url"), json::value("http://10.77.0.1:" + std::to_string(bridge.port) +
                                                   bridge.session_path()));
    EXPECT_EQ(hello.at("session_hours"), 12);
    auto second = operator_window.read_json();
    EXPECT_EQ(second.at("clients"), 2);
    EXPECT_EQ(second.at("operator_connected"), true);
}

struct AdmissionCase {
    int max_clients;
    bool with_operator;
    int viewers;
    bool newcomer_is_operator;
    int expected;  // 0: admitted
};

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTest, KeepsThePlaceOfTheOperator) {
    const auto& c = GetParam();
    BridgeHarness bridge{HarnessOptions{{}, c.max_clients}};
    std::vector<std::unique_ptr<TestClient>> connected;
    auto open = [&](bool as_operator) {
        auto path = as_operator ? bridge.manage_path() : bridge.session_path();
        return std::make_unique<TestClient>(bridge.port, path + "/ws", same_origin(bridge.port));
    };
    if (c.with_operator) connected.push_back(open(true));
    for (int i = 0; i < c.viewers; ++i) connected.push_back(open(false));
    try {
        auto newcomer = open(c.newcomer_is_operator);
        EXPECT_EQ(c.expected, 0);
    } catch (const HandshakeRefused& refused) {
        EXPECT_EQ(refused.status, c.expected);
        EXPECT_EQ(refused.body, c.expected == 409 ? "One operator window only" : "Client limit reached; operator reserved");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AdmissionTest,
                         ::testing::Values(AdmissionCase{10, false, 8, false, 0}, AdmissionCase{10, false, 8, true, 0},
                                           AdmissionCase{10, false, 9, true, 0}, AdmissionCase{10, false, 9, false, 503},
                                           AdmissionCase{10, true, 8, false, 0}, AdmissionCase{10, true, 8, true, 409},
                                           AdmissionCase{10, true, 9, true, 409}, AdmissionCase{10, true, 9, false, 503},
                                           AdmissionCase{2, false, 1, false, 503}, AdmissionCase{2, false, 1, true, 0},
                                           AdmissionCase{2, true, 0, false, 0}, AdmissionCase{2, true, 1, false, 503},
                                           AdmissionCase{2, true, 1, true, 409}));

TEST_F(ClientsTest, RefusedOpeningsAnswerWithTheirStatus) {
    struct Case {
        std::string target;
        std::optional<std::string> origin;
        int status;
        std::string body;
    } cases[] = {
        {"/session/wrong/ws", same_origin(bridge.port), 403, "Session expired"},
        {"/manage/wrong/ws", same_origin(bridge.port), 403, "Management only on this PC"},
        {bridge.session_path() + "/ws", std::nullopt, 403, "Same-origin browser required"},
    };
    for (const auto& c : cases) {
        try {
            TestClient client(bridge.port, c.target, c.origin);
            ADD_FAILURE() << "admitted " << c.target;
        } catch (const HandshakeRefused& refused) {
            EXPECT_EQ(refused.status, c.status) << c.target;
            EXPECT_EQ(refused.body, c.body) << c.target;
        }
    }
    HttpCall plain_get{"GET", bridge.session_path() + "/ws"};
    plain_get.origin = same_origin(bridge.port);
    auto answer = http_request(bridge.port, plain_get);
    EXPECT_EQ(answer.status, 400) << "not a WebSocket handshake";
    EXPECT_FALSE(answer.has("content-security-policy"));
}

TEST_F(ClientsTest, EachCloseCodeOfTheClientTable) {
    struct Case {
        const char* why;
        bool as_operator;
        std::function<void(TestClient&)> act;
        int code;
        std::string reason;
    } cases[] = {
        {"spectator text", false, [](TestClient& c) { c.write("{}"); }, 1008, "Read only"},
        {"spectator binary", false, [](TestClient& c) { c.write_binary("x"); }, 1008, "Text JSON required"},
        {"operator binary", true, [](TestClient& c) { c.write_binary("{}"); }, 1008, "Text JSON required"},
        {"operator text that is not JSON", true, [](TestClient& c) { c.write("{oops"); }, 1008, "Invalid command"},
        {"message over 1024 bytes", true, [](TestClient& c) { c.write(std::string(1025, ' ')); }, 1009, ""},
    };
    for (const auto& c : cases) {
        auto client = c.as_operator ? open_operator() : open_viewer();
        c.act(*client);
        auto seen = client->read_close();
        EXPECT_EQ(seen.code, c.code) << c.why;
        if (!c.reason.empty()) EXPECT_EQ(seen.reason, c.reason) << c.why;
        client.reset();
        EXPECT_TRUE(bridge.wait_until([&] { return bridge.bridge->peers.empty(); })) << c.why;
    }
}

TEST_F(ClientsTest, OperatorJsonThatIsNotAnObjectIsRejectedAndTheConnectionStays) {
    auto operator_window = open_operator();
    operator_window->write("[1, 2]");
    EXPECT_EQ(operator_window->read(),
              R"({"type":"rejected","id":null,"error":"Invalid or repeated command; never replay"})");
    operator_window->write("42");
    EXPECT_EQ(type_of(operator_window->read_json()), "rejected");
}

TEST_F(ClientsTest, OthersLearnWhenTheOperatorLeaves) {
    auto viewer = open_viewer();
    {
        auto operator_window = open_operator();
        status_with_clients(*viewer, 2);
        operator_window->close();
    }
    auto status = status_with_clients(*viewer, 1);
    EXPECT_EQ(status.at("operator_connected"), false);
}

TEST_F(ClientsTest, StalledClientIsDroppedWhileOthersKeepReceiving) {
    auto healthy = open_viewer();
    auto stalled = open_viewer();
    stalled->shrink_receive_buffer();
    // Large status messages fill the stalled client's socket; its send then exceeds the 2-second limit.
    bridge.on_loop([&] {
        bridge.bridge->link = "connected";
        bridge.bridge->snapshot.set("padding", json::string(100000, 'x'));
        return 0;
    });
    bool dropped = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; !dropped && std::chrono::steady_clock::now() < give_up; ++round) {
        bridge.on_loop([&] {
            bridge.bridge->last_snapshot = bridge.clock->now();
            bridge.bridge->snapshot.set("time", round);
            bridge.bridge->broadcast();
            return 0;
        });
        auto message = healthy->read_json();
        dropped = message.at("clients") == 1;
    }
    EXPECT_TRUE(dropped) << "the stalled client was never dropped";
    EXPECT_EQ(bridge.on_loop([&] { return bridge.bridge->peers.size(); }), 1u);
}

// A client that stops reading for longer than the send limit (a phone whose Wi-Fi stalls) and then reads again
// finds every status the bridge had written to it whole, then the slow-client close: it is told to reconnect,
// not cut off.
TEST_F(ClientsTest, PausedClientReadsWholeStatusesThenTheSlowClientClose) {
    auto paused = open_viewer();
    paused->shrink_receive_buffer();
    bridge.on_loop([&] {
        bridge.bridge->link = "connected";
        bridge.bridge->snapshot.set("padding", json::string(8000, 'x'));
        return 0;
    });
    // Statuses every 0.1 s for 3 s while the client reads nothing: its sends stall beyond the 2 s limit.
    for (int round = 0; round < 30; ++round) {
        bridge.on_loop([&] {
            bridge.bridge->last_snapshot = bridge.clock->now();
            bridge.bridge->snapshot.set("time", round);
            bridge.bridge->broadcast();
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> messages;
    auto close = paused->read_close(10.0, &messages);
    EXPECT_EQ(close.code, 1013) << close.reason;
    EXPECT_EQ(close.reason, "Slow client: reconnect");
    EXPECT_FALSE(messages.empty());
    for (const auto& message : messages) {
        auto status = json::parse(message).as_object();
        EXPECT_EQ(type_of(status), "state");
        EXPECT_EQ(status.at("state").at("padding").as_string().size(), 8000u);
    }
    EXPECT_TRUE(bridge.wait_until([&] { return bridge.bridge->peers.empty(); }));
}

// Statuses far larger than the bridge's 8 KiB send buffer are written in many pieces while the client reads
// steadily and pings in between: each message arrives whole (the bridge's pongs never land inside one), the newest
// status always arrives, and a client that keeps reading is never taken for a slow one. (A reader with a tiny
// receive window is another matter: TCP then waits for delayed acknowledgements, and a message this large
// rightly meets the 2 s send limit.)
TEST_F(ClientsTest, LargeStatusesWrittenInPiecesArriveWholeWithPongsBetween) {
    auto viewer = open_viewer();
    constexpr int rounds = 12;
    std::atomic<int> newest_seen{-1};
    std::string failure;
    std::thread reader([&] {
        try {
            for (int read = 0; newest_seen < rounds - 1; ++read) {
                auto status = viewer->read_json();
                const auto* state = status.at("state").if_object();
                if (!state) continue;
                const auto round = static_cast<int>(state->at("round").as_int64());
                if (round <= newest_seen) throw std::runtime_error("round " + std::to_string(round) + " again");
                if (state->at("padding").as_string().size() != 200000 + 1000 * round) {
                    throw std::runtime_error("padding cut");
                }
                newest_seen = round;
                if (read % 2 == 0) viewer->ping();
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    for (int round = 0; round < rounds; ++round) {
        bridge.on_loop([&] {
            auto& b = *bridge.bridge;
            b.link = "connected";
            b.snapshot.set("round", round);
            b.snapshot.set("padding", json::string(200000 + 1000 * round, 'x'));
            b.last_snapshot = bridge.clock->now();
            b.broadcast();
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(newest_seen, rounds - 1);
    EXPECT_EQ(bridge.on_loop([&] { return bridge.bridge->peers.size(); }), 1u);
}

// Status messages are written straight from the bridge's fields: the same bytes as the status object serialised
// for browsers, in every state of the link.
TEST_F(ClientsTest, StatusTextIsTheStatusObjectAsBrowsersReadIt) {
    auto operator_window = open_operator();
    const struct {
        const char* why;
        std::function<void(Bridge&)> change;
    } steps[] = {
        {"disconnected, no Station yet", [](Bridge&) {}},
        {"connecting", [](Bridge& b) { b.link = "connecting"; }},
        {"connected, no state yet", [](Bridge& b) { b.link = "connected"; }},
        {"live, with text to escape and numbers beyond a double",
         [&](Bridge& b) {
             b.snapshot.merge(json::parse(R"({"time":7,"name":"Ni\u00f1a \"R\"\n","x":1e400,"y":[0e400,-1e400],)"
                                          R"("probe":{"sequence":3}})")
                                  .as_object());
             b.info.assign(json::parse(R"({"role":"Station","hardware":"K310","boot_id":17})").as_object());
             b.last_snapshot = bridge.clock->now();
         }},
        {"live, after a state that changes some members and adds one",
         [&](Bridge& b) {
             b.snapshot.merge(json::parse(R"({"time":8,"x":2,"probe":{"sequence":4},"faults":1})").as_object());
         }},
        {"stale", [&](Bridge&) { bridge.clock->advance(2.5); }},
    };
    for (const auto& step : steps) {
        auto [text, expected] = bridge.on_loop([&] {
            step.change(*bridge.bridge);
            return std::pair{bridge.bridge->status_text(),
                             std::string(OutgoingMessage::from(bridge.bridge->status()).text())};
        });
        EXPECT_EQ(text, expected) << step.why;
    }
}

TEST_F(ClientsTest, RotationClosesSpectatorsAndRenewsTheLink) {
    auto operator_window = open_operator();
    auto viewer = open_viewer();
    status_with_clients(*operator_window, 2);
    std::string old_session = bridge.session_path();

    HttpCall rotate{"POST", bridge.manage_path() + "/rotate"};
    rotate.origin = same_origin(bridge.port);
    auto answer = http_request(bridge.port, rotate);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"rotated":true})");

    auto seen = viewer->read_close();
    EXPECT_EQ(seen.code, 1008);
    EXPECT_EQ(seen.reason, "Session revoked");
    auto hello = next_hello(*operator_window);
    EXPECT_EQ(type_of(hello), "hello");
    std::string new_session = bridge.session_path();
    EXPECT_NE(new_session, old_session);
    EXPECT_EQ(hello.at("session_url"), json::value("http://10.77.0.1:" + std::to_string(bridge.port) + new_session));

    EXPECT_EQ(http_request(bridge.port, {"GET", old_session}).status, 403);
    EXPECT_EQ(http_request(bridge.port, {"GET", old_session}).body, "Session expired");
    EXPECT_EQ(http_request(bridge.port, {"GET", new_session}).status, 200);
    try {
        TestClient late(bridge.port, old_session + "/ws", same_origin(bridge.port));
        ADD_FAILURE() << "old link admitted";
    } catch (const HandshakeRefused& refused) {
        EXPECT_EQ(refused.status, 403);
    }
}

TEST_F(ClientsTest, SessionEndsByItselfAfterTwelveHours) {
    auto operator_window = open_operator();
    auto viewer = open_viewer();
    status_with_clients(*operator_window, 2);
    std::string old_session = bridge.session_path();
    bridge.advance(Bridge::session_seconds);
    auto seen = viewer->read_close();
    EXPECT_EQ(seen.code, 1008);
    EXPECT_EQ(seen.reason, "Session revoked");
    auto hello = next_hello(*operator_window);
    EXPECT_EQ(type_of(hello), "hello");
    EXPECT_NE(bridge.session_path(), old_session);
}

}  // namespace
}  // namespace pistavolo::testing
