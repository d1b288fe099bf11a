#include "integration/station/station_test.h"
#include "server/station_checks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace pistavolo::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class StationClientTest : public StationTest {};

// ---- HTTP exchanges

TEST_F(StationClientTest, ReadsBodiesUpToTheLimitInclusive) {
    struct {
        std::size_t size;
        bool passes;
    } cases[] = {{0, true}, {1, true}, {1024, true}, {1025, true}, {8192, true}, {8193, false}, {100000, false}};
    for (const auto& c : cases) {
        std::string body(c.size, 'x');
        station.script([&](FakeScript& script) { script.pages["/page"] = {200, body, {}}; });
        if (c.passes) {
            auto answer = run(client.get(station.base(), "/page", std::nullopt, true));
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, body) << c.size;
        } else {
            EXPECT_EQ(failure_of(client.get(station.base(), "/page", std::nullopt, true)),
                      station_failure::response_too_large)
                << c.size;
        }
    }
}

TEST_F(StationClientTest, LeavesABodyNotAskedForUnread) {
    station.script([](FakeScript& script) {
        script.pages["/page"] = {401, std::string(100000, 'x'), {{"WWW-Authenticate", "Digest a=1"}}};
    });
    auto answer = run(client.get(station.base(), "/page", std::nullopt, false));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.www_authenticate, "Digest a=1");
    EXPECT_EQ(answer.body, "");
}

TEST_F(StationClientTest, ReturnsARedirectWithoutFollowingIt) {
    station.script([](FakeScript& script) { script.pages["/portal"] = {200, "Pistavolo", {}}; });
    station.script([&](FakeScript& script) {
        script.portal = {302, "", {{"Location", station.base() + "/portal"}}};
    });
    auto answer = run(client.get(station.base(), "/connect", std::nullopt, true));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(station.requests(), (std::vector<SeenRequest>{{"GET", "/connect", false}}));
}

TEST_F(StationClientTest, SendsCredentialsOnlyWhenGiven) {
    auto refused = run(client.get(station.base(), "/device-info", std::nullopt, true));
    auto accepted = run(client.get(station.base(), "/device-info", station.authorization(), true));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(station.requests(),
              (std::vector<SeenRequest>{{"GET", "/device-info", false}, {"GET", "/device-info", true}}));
}

TEST_F(StationClientTest, FailsWhenNothingListens) {
    std::string base;
    {
        FakeStation gone(io);
        base = gone.base();
    }
    EXPECT_EQ(failure_of(client.get(base, "/connect", std::nullopt, true)), "other failure");
    EXPECT_EQ(failure_of(client.open_socket(base, station.authorization())), "other failure");
}

TEST_F(StationClientTest, ClosedClientEndsItsExchangesAndRefusesNewOnes) {
    station.script([](FakeScript& script) { script.pages["/slow"] = {200, "", {}, true}; });
    bool ended = false;
    asio::co_spawn(io, client.get(station.base(), "/slow", std::nullopt, true),
                   [&](std::exception_ptr error, StationAnswer) { ended = error != nullptr; });
    ASSERT_TRUE(run_until(io, [&] { return station.requests().size() == 1; }));
    client.close();
    EXPECT_TRUE(run_until(io, [&] { return ended; }, 1s));
    EXPECT_EQ(failure_of(client.get(station.base(), "/connect", std::nullopt, true)), "other failure");
    EXPECT_EQ(station.requests().size(), 1u);
}

// The lead cancels the upstream worker while it waits on an exchange or a message.
TEST_F(StationClientTest, CancelledExchangeAndReadEndPromptly) {
    station.script([](FakeScript& script) { script.pages["/slow"] = {200, "", {}, true}; });
    auto socket = run(client.open_socket(station.base(), station.authorization()));

    asio::cancellation_signal exchange_signal, read_signal;
    bool exchange_ended = false, read_ended = false;
    auto on_exchange_end = [&](std::exception_ptr error, StationAnswer) { exchange_ended = error != nullptr; };
    auto on_read_end = [&](std::exception_ptr, std::optional<StationMessage> message) { read_ended = !message; };
    asio::co_spawn(io, client.get(station.base(), "/slow", std::nullopt, true),
                   asio::bind_cancellation_slot(exchange_signal.slot(), on_exchange_end));
    asio::co_spawn(io, socket->read(), asio::bind_cancellation_slot(read_signal.slot(), on_read_end));
    ASSERT_TRUE(run_until(io, [&] { return station.requests().size() == 2; }));
    exchange_signal.emit(asio::cancellation_type::terminal);
    read_signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until(io, [&] { return exchange_ended && read_ended; }, 1s));
}

class ShortLimitsTest : public StationTest {
protected:
    ShortLimitsTest() : StationTest(StationLimits{200ms, 8192, 32768, 15000ms}) {}
};

TEST_F(ShortLimitsTest, ExchangeThatNeverAnswersTimesOut) {
    station.script([](FakeScript& script) { script.portal.never = true; });
    EXPECT_EQ(failure_of(client.get(station.base(), "/connect", std::nullopt, true)), "other failure");
    station.script([](FakeScript& script) { script.socket_refusal = FakeAnswer{200, "", {}, true}; });
    EXPECT_EQ(failure_of(client.open_socket(station.base(), station.authorization())), "other failure");
    EXPECT_EQ(station.requests().size(), 2u);
}

// The limit covers the opening only: an open socket outlives it.
TEST_F(ShortLimitsTest, OpenSocketOutlivesTheExchangeLimit) {
    auto socket = run(client.open_socket(station.base(), station.authorization()));
    run_until(io, [] { return false; }, 400ms);  // twice the exchange limit, in real time
    station.push(R"({"time": 1})");
    auto message = run(socket->read());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, R"({"time": 1})");
}

// ---- WebSocket opening

TEST_F(StationClientTest, OpeningThatIsRedirectedIsForbidden) {
    for (int status : {301, 302, 303, 307, 308}) {
        station.script([&](FakeScript& script) {
            script.socket_refusal = FakeAnswer{status, "", {{"Location", station.base() + "/timerws"}}};
        });
        EXPECT_EQ(failure_of(client.open_socket(station.base(), station.authorization())),
                  station_failure::redirect)
            << status;
    }
    EXPECT_EQ(station.requests().size(), 5u);
}

TEST_F(StationClientTest, OpeningThatIsRefusedFails) {
    station.script([](FakeScript& script) { script.socket_refusal = FakeAnswer{404, "", {}}; });
    EXPECT_EQ(failure_of(client.open_socket(station.base(), station.authorization())), "other failure");
    station.script([](FakeScript& script) { script.socket_refusal.reset(); });
    // Wrong credentials: the fake answers with its challenge.
    EXPECT_EQ(failure_of(client.open_socket(station.base(), basic_authorization("operator", "wrong"))),
              "other failure");
    EXPECT_EQ(station.open_sockets(), 0u);
}

// ---- Open socket

class OpenSocketTest : public StationTest {
protected:
    explicit OpenSocketTest(StationLimits limits = {}) : StationTest(limits) {}
    void SetUp() override {
        socket = run(client.open_socket(station.base(), station.authorization()));
        ASSERT_TRUE(run_until(io, [&] { return station.open_sockets() == 1; }));
    }
    std::optional<StationMessage> next() { return run(socket->read()); }

    std::unique_ptr<StationSocket> socket;
};

TEST_F(OpenSocketTest, OpensWithCredentialsAndOrigin) {
    // The fake accepts the upgrade only with the right Authorization and Origin = its base address.
    EXPECT_TRUE(socket->is_open());
    EXPECT_EQ(station.requests(), (std::vector<SeenRequest>{{"GET", "/timerws", true}}));
}

TEST_F(OpenSocketTest, CarriesMessagesBothWays) {
    station.push(R"({"time": 5, "command_protocol": 1})");
    station.push_binary(std::string("\x00\x01", 2));
    // A message's data is the socket's buffer, good until the next read.
    auto state = next();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->text);
    EXPECT_EQ(state->data, R"({"time": 5, "command_protocol": 1})");
    auto binary = next();
    ASSERT_TRUE(binary);
    EXPECT_FALSE(binary->text);
    EXPECT_EQ(binary->data, std::string("\x00\x01", 2));

    const std::string frame = R"({"command_id": 1, "faults": 2})";
    EXPECT_TRUE(run(socket->send_text(frame, 2000ms)));
    auto ack = next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, R"({"command_ack": 1})");
    EXPECT_EQ(station.frames(), std::vector<std::string>{frame});
}

TEST_F(OpenSocketTest, MessagesUpToTheLimitPass) {
    struct {
        std::size_t size;
        bool passes;
    } cases[] = {{32768, true}, {32769, false}};
    for (const auto& c : cases) {
        std::string text = "\"" + std::string(c.size - 2, 'x') + "\"";
        station.push(text);
        auto message = next();
        ASSERT_EQ(message.has_value(), c.passes) << c.size;
        if (message) {
            EXPECT_EQ(message->data, text);
        }
    }
    EXPECT_FALSE(socket->is_open());
}

TEST_F(OpenSocketTest, TextThatIsNotUtf8EndsTheSocket) {
    station.push("{\"time\": \"\xff\"}");
    EXPECT_FALSE(next());
    EXPECT_FALSE(socket->is_open());
}

TEST_F(OpenSocketTest, StationClosingEndsTheSocket) {
    station.close_sockets();
    EXPECT_FALSE(next());
    EXPECT_FALSE(socket->is_open());
    EXPECT_FALSE(run(socket->send_text("{}", 2000ms)));
}

TEST_F(OpenSocketTest, CloseEndsAPendingReadAndCanBeRepeated) {
    bool ended = false;
    asio::co_spawn(io, socket->read(), [&](std::exception_ptr, std::optional<StationMessage> m) { ended = !m; });
    run(socket->close());
    EXPECT_TRUE(run_until(io, [&] { return ended && station.open_sockets() == 0; }));
    run(socket->close());
    EXPECT_FALSE(socket->is_open());
    EXPECT_FALSE(run(socket->send_text("{}", 2000ms)));
    EXPECT_TRUE(station.frames().empty());
}

TEST_F(OpenSocketTest, SendThatCannotCompleteInTimeFailsAndCloses) {
    station.go_deaf();
    // Far more than the connection's buffers hold, so the write stalls while nobody reads.
    std::string huge(16 << 20, 'x');
    EXPECT_FALSE(run(socket->send_text("\"" + huge + "\"", 200ms)));
    EXPECT_FALSE(socket->is_open());
}

class HeartbeatTest : public OpenSocketTest {
protected:
    HeartbeatTest() : OpenSocketTest(StationLimits{5000ms, 8192, 32768, 200ms}) {}
};

TEST_F(HeartbeatTest, AnsweredPingsKeepTheSocket) {
    // Pongs are taken in by a pending read, as in the upstream loop.
    std::optional<StationMessage> message;
    bool ended = false;
    asio::co_spawn(io, socket->read(), [&](std::exception_ptr, std::optional<StationMessage> m) {
        message = std::move(m);
        ended = true;
    });
    ASSERT_TRUE(run_until(io, [&] { return station.pings() >= 3; }));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(socket->is_open());
    station.push(R"({"time": 2})");
    ASSERT_TRUE(run_until(io, [&] { return ended; }));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, R"({"time": 2})");
}

TEST_F(HeartbeatTest, UnansweredPingLosesTheSocket) {
    station.go_deaf();
    EXPECT_FALSE(next());
    EXPECT_FALSE(socket->is_open());
}

// The fake as integration tests of the bridge use it: on a thread of its own, driven from the test's thread.
TEST(FakeStationOnItsOwnThread, ServesAClientOnAnotherLoop) {
    FakeStation station;
    asio::io_context io;
    StationClient client(io.get_executor());
    run_task(io, check_public(client, station.base()));
    auto socket = run_task(io, client.open_socket(station.base(), station.authorization()));
    station.push(R"({"time": 3})");
    auto message = run_task(io, socket->read());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, R"({"time": 3})");
    EXPECT_TRUE(run_task(io, socket->send_text(R"({"command_id": 1, "reset": true})", 2000ms)));
    EXPECT_TRUE(station.wait_for([&] { return station.frames().size() == 1; }));
    EXPECT_EQ(station.requests().size(), 3u);
}

}  // namespace
}  // namespace pistavolo::testing
