// The client queue: at most one status message, always the newest, behind every earlier message; a full
// queue closes the connection as a slow client.
#include "server/peer.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace pistavolo {
namespace {

class RecordingWebSocket : public WebSocket {
public:
    std::vector<std::pair<int, std::string>>& closes;
    explicit RecordingWebSocket(std::vector<std::pair<int, std::string>>& closes) : closes(closes) {}
    asio::awaitable<std::optional<WebSocketMessage>> receive() override { co_return std::nullopt; }
    asio::awaitable<bool> send(std::shared_ptr<const std::string>) override { co_return true; }
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        closes.emplace_back(code, std::move(reason));
        co_return;
    }
    void abort() override {}
};

OutgoingMessage message(const std::string& name) {
    return {std::make_shared<const std::string>(name), name.rfind("state", 0) == 0};
}

struct QueueCase {
    const char* why;
    std::vector<std::string> before;  // names starting with "state" are status messages
    std::string arriving;
    std::vector<std::string> after;
    bool closes;
};

class PeerQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(PeerQueueTest, KeepsOnlyTheNewestStatusBehindEarlierMessages) {
    const auto& c = GetParam();
    asio::io_context io;
    std::vector<std::pair<int, std::string>> closes;
    auto peer = std::make_shared<Peer>(std::make_unique<RecordingWebSocket>(closes), "viewer", io.get_executor());
    for (const auto& name : c.before) peer->enqueue(message(name));
    peer->enqueue(message(c.arriving));
    io.run();  // the slow-client close runs as a task of its own

    std::vector<std::string> after;
    for (const auto& queued : peer->queue()) after.push_back(*queued.text);
    EXPECT_EQ(after, c.after) << c.why;
    if (c.closes) {
        ASSERT_EQ(closes.size(), 1u) << c.why;
        EXPECT_EQ(closes[0], (std::pair<int, std::string>{1013, "Slow client: reconnect"}));
    } else {
        EXPECT_TRUE(closes.empty()) << c.why;
    }
}

const QueueCase queue_cases[] = {
    {"empty queue", {}, "state1", {"state1"}, false},
    {"status then hello, new status", {"state1", "hello"}, "state2", {"hello", "state2"}, false},
    {"three messages and a status, new status", {"a", "b", "c", "state1"}, "state2", {"a", "b", "c", "state2"},
     false},
    {"non-status messages keep order", {"a", "state1", "b"}, "c", {"a", "state1", "b", "c"}, false},
    {"four non-status messages, one more", {"a", "b", "c", "d"}, "e", {"a", "b", "c", "d"}, true},
    {"four non-status messages, a status", {"a", "b", "c", "d"}, "state1", {"a", "b", "c", "d"}, true},
    {"status dropped before the overflow check", {"a", "b", "c", "state1"}, "state2", {"a", "b", "c", "state2"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, PeerQueueTest, ::testing::ValuesIn(queue_cases));

TEST(PeerQueue, OverflowStartsOneCloseOnly) {
    asio::io_context io;
    std::vector<std::pair<int, std::string>> closes;
    auto peer = std::make_shared<Peer>(std::make_unique<RecordingWebSocket>(closes), "viewer", io.get_executor());
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) peer->enqueue(message(name));
    io.run();
    EXPECT_EQ(closes.size(), 1u);
}

// Boost.JSON reads 1e400 as infinity and 0e400 as NaN, and on its own would write them as "Infinity" and
// "NaN": a Station sending such a number would break every browser's status message.
TEST(OutgoingMessage, NumbersBeyondADoubleStayJson) {
    const struct {
        const char* station_sent;
        const char* written;
    } cases[] = {
        {R"({"time":5,"x":1e400})", R"("x":1e999)"},
        {R"({"time":5,"x":[-1e400]})", R"("x":[-1e999])"},
        {R"({"time":5,"x":{"y":0e400}})", R"("x":{"y":0.0})"},
        {R"({"time":5,"x":"1e400"})", R"("x":"1e400")"},
    };
    for (const auto& c : cases) {
        auto station = boost::json::parse(c.station_sent).as_object();
        auto text = *OutgoingMessage::from({{"type", "state"}, {"state", station}}).text;
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        boost::system::error_code error;
        boost::json::parse(text, error);
        EXPECT_FALSE(error) << text;
    }
}

}  // namespace
}  // namespace pistavolo
