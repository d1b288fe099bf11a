// The client queue: at most one status message, always the newest, behind every earlier message; a full
// queue closes the connection as a slow client.
#include "server/peer.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace pistavolo {
namespace {

// A connection whose messages are written only when the test says so.
class RecordingWebSocket : public WebSocket {
public:
    std::vector<std::pair<int, std::string>>& closes;
    std::vector<std::string> written;  // the texts of the messages handed over, in order
    bool busy = true;                  // a message handed over stays "being written" until finish_write()
    bool ended = false;
    std::function<void()> written_callback;
    std::function<void()> overdue_callback;

    explicit RecordingWebSocket(std::vector<std::pair<int, std::string>>& closes) : closes(closes) {}
    asio::awaitable<std::optional<WebSocketMessage>> receive() override { co_return std::nullopt; }
    bool write(const std::shared_ptr<const std::string>& frame) override {
        EXPECT_FALSE(in_flight) << "a message handed over while another is being written";
        if (ended) return false;
        written.push_back(frame->substr(2));  // the short test messages have two header bytes
        in_flight = busy;
        return true;
    }
    bool writing() const override { return in_flight; }
    void on_written(std::function<void()> callback) override { written_callback = std::move(callback); }
    void on_overdue(std::function<void()> callback) override { overdue_callback = std::move(callback); }
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        closes.emplace_back(code, std::move(reason));
        co_return;
    }
    void abort() override {}

    void finish_write() {
        in_flight = false;
        written_callback();
    }

private:
    bool in_flight = false;
};

OutgoingMessage message(const std::string& name) {
    return OutgoingMessage::from_text(name, name.rfind("state", 0) == 0);
}

std::vector<std::string> queued_texts(const Peer& peer) {
    std::vector<std::string> texts;
    for (const auto& queued : peer.queue()) texts.emplace_back(queued.text());
    return texts;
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
    auto connection = std::make_unique<RecordingWebSocket>(closes);
    connection->write(message("being written").frame);  // everything after it waits in the queue
    auto peer = std::make_shared<Peer>(std::move(connection), "viewer", io.get_executor());
    for (const auto& name : c.before) peer->enqueue(message(name));
    peer->enqueue(message(c.arriving));
    io.run();  // the slow-client close runs as a task of its own

    EXPECT_EQ(queued_texts(*peer), c.after) << c.why;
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

// A full queue and a message that misses the send limit both start the slow-client close, and only once between
// them.
TEST(PeerQueue, OverflowAndOverdueSendStartOneSlowClientCloseOnly) {
    for (bool overdue_first : {false, true}) {
        asio::io_context io;
        std::vector<std::pair<int, std::string>> closes;
        auto owned = std::make_unique<RecordingWebSocket>(closes);
        auto& connection = *owned;
        auto peer = std::make_shared<Peer>(std::move(owned), "viewer", io.get_executor());
        if (overdue_first) connection.overdue_callback();
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) peer->enqueue(message(name));
        connection.overdue_callback();
        io.run();
        EXPECT_EQ(closes, (std::vector<std::pair<int, std::string>>{{1013, "Slow client: reconnect"}}))
            << "overdue first: " << overdue_first;
    }
}

// A client that takes every message at once never queues; one that is still being written to gets what waited,
// in order and with only the newest status, as soon as the message before is done.
TEST(PeerQueue, WritesAtOnceWhenFreeAndWhatWaitedWhenTheWriteIsDone) {
    asio::io_context io;
    std::vector<std::pair<int, std::string>> closes;
    auto owned = std::make_unique<RecordingWebSocket>(closes);
    auto& connection = *owned;
    auto peer = std::make_shared<Peer>(std::move(owned), "viewer", io.get_executor());

    connection.busy = false;
    for (const char* name : {"hello", "state1", "state2"}) peer->enqueue(message(name));
    EXPECT_EQ(connection.written, (std::vector<std::string>{"hello", "state1", "state2"}));
    EXPECT_TRUE(peer->queue().empty());

    connection.busy = true;
    for (const char* name : {"state3", "outcome", "state4", "state5"}) peer->enqueue(message(name));
    EXPECT_EQ(queued_texts(*peer), (std::vector<std::string>{"outcome", "state5"}));
    connection.finish_write();
    EXPECT_EQ(connection.written.back(), "outcome");
    connection.finish_write();
    EXPECT_EQ(connection.written.back(), "state5");
    EXPECT_TRUE(peer->queue().empty());
    connection.finish_write();  // nothing more to write
    EXPECT_EQ(connection.written.size(), 6u);
    EXPECT_TRUE(closes.empty());
}

// Once the connection has ended nothing queued is kept, so a flush before the close does not wait for it.
TEST(PeerQueue, EndedConnectionDropsWhatWaited) {
    asio::io_context io;
    std::vector<std::pair<int, std::string>> closes;
    auto owned = std::make_unique<RecordingWebSocket>(closes);
    auto& connection = *owned;
    auto peer = std::make_shared<Peer>(std::move(owned), "viewer", io.get_executor());
    for (const char* name : {"hello", "outcome", "state1"}) peer->enqueue(message(name));
    EXPECT_EQ(peer->queue().size(), 2u);
    connection.ended = true;
    connection.finish_write();
    EXPECT_TRUE(peer->queue().empty());
    EXPECT_EQ(connection.written, (std::vector<std::string>{"hello"}));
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
        auto text = std::string(OutgoingMessage::from({{"type", "state"}, {"state", station}}).text());
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        boost::system::error_code error;
        boost::json::parse(text, error);
        EXPECT_FALSE(error) << text;
    }
}

}  // namespace
}  // namespace pistavolo
