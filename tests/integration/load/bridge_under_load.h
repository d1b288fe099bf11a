#pragma once
// The real pistavolo-bridge program under load and faults, inside the test's network namespace: the bridge on
// 127.0.0.1 and the venue address 10.77.0.1, a fake Station on 10.88.0.2, the operator's window on loopback and
// spectators on the venue network. After every scenario the fixture checks that the bridge still serves, that
// its descriptors and memory came back, and that every command got exactly one answer.
#include "harness/bridge_harness.h"
#include "support/bridge_process.h"
#include "support/fake_station.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pistavolo::testing {

inline constexpr unsigned short bridge_port = 8787;
inline constexpr const char* venue_address = "10.77.0.1";
inline constexpr const char* venue_peer = "10.77.0.2";
inline constexpr const char* station_address = "10.88.0.2";

using Deadline = std::chrono::steady_clock::time_point;
Deadline after_seconds(double seconds);
double seconds_left(Deadline deadline);

using MessageTest = std::function<bool(const boost::json::object&)>;

std::string type_of(const boost::json::object& message);
// A status message whose `link` is `link`.
MessageTest status_with_link(std::string link);
// A status message that shows the Station state live with this `time`.
MessageTest live_time(std::int64_t time);
// The `rejected`, `ack` or `unknown` for command `id`.
MessageTest answer_to(std::int64_t id);

// A plain TCP connection driven byte by byte, for the requests no browser would send.
class RawConnection {
public:
    // Connects to `address`:bridge_port, from `source` when given.
    explicit RawConnection(const std::string& address = venue_address, const std::string& source = venue_peer);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the bridge has closed or reset the connection.
    bool send(const std::string& bytes);
    // Reads what arrives until the bridge ends the connection (true) or `seconds` pass (false); the bytes read
    // are appended to `received`.
    bool wait_closed(double seconds);
    // Reads until `received` holds a whole HTTP answer (head and Content-Length body) or `seconds` pass.
    bool read_answer(double seconds);
    int answer_status() const;   // 0 when no status line arrived
    std::string answer_body() const;
    void close();

    std::string received;
    bool ended = false;  // the bridge closed or reset the connection

private:
    bool read_some(int wait_ms);
    int fd_ = -1;
};

// A WebSocket opening request as a browser on the venue network sends it.
std::string websocket_opening(const std::string& target);
// The close code of the first close frame among the server frames at the start of `stream` (after the HTTP
// answer), or nothing.
std::optional<int> close_code_in(const std::string& stream);

// The answers the operator's window received, by command id.
class CommandLedger {
public:
    void sent(std::int64_t id);
    // Takes note of a `rejected`, `ack` or `unknown`; ignores every other message.
    void note(const boost::json::object& message);
    // Every id sent got exactly one answer: one `rejected`, or one outcome (`ack` or `unknown`).
    void expect_each_answered_once() const;
    std::size_t count(const std::string& type) const;
    // "N ack, N unknown, N rejected (error: N, ...)".
    std::string summary() const;
    std::int64_t next_id() const { return last_id_ + 1; }

private:
    std::int64_t last_id_ = 0;
    std::vector<std::int64_t> sent_;
    std::map<std::int64_t, std::vector<std::string>> answers_;
    std::map<std::string, int> rejections_;  // by error text
};

// The operator's WebSocket, with every message passed through the ledger.
class OperatorWindow {
public:
    explicit OperatorWindow(const std::string& manage_path);
    // Reads until a message passes `until` (true) or `seconds` pass or the connection ends (false).
    bool read_until(const MessageTest& until, double seconds = 10.0);
    // Sends {"id": NEXT, "command": COMMAND}; the id.
    std::int64_t send(const std::string& command);
    const boost::json::object& last() const { return last_; }
    std::string session_path() const { return session_path_; }

    TestClient client;
    CommandLedger ledger;

private:
    boost::json::object last_;
    std::string session_path_;
};

class BridgeUnderLoad : public ::testing::Test {
protected:
    void SetUp() override;
    // Where the bridge is told the Station answers, given the Station's own port; a fixture may put a link
    // of its own in between.
    virtual unsigned short station_entry(unsigned short port) { return port; }
    void TearDown() override;

    // POST to the management path + `route` from this PC, as the operator's page sends it.
    HttpAnswer manage(const std::string& route, const std::string& body);
    // Probe, confirm and log in with the fake Station; waits until the operator sees the link live.
    void log_in();
    // Pushes a state that allows commands and waits until the operator sees it live.
    void make_ready();
    // A spectator's WebSocket on the venue address that has received its `hello` and first status.
    std::unique_ptr<TestClient> open_spectator();
    // An operator command that must be acknowledged by the Station; sent no sooner after the previous one than
    // the bridge's command spacing allows.
    void expect_command_acknowledged();

    // The kernel's figures of the bridge process now.
    ProcessFigures figures();
    // Polls until the bridge holds exactly `count` descriptors; false when `seconds` pass first.
    bool wait_for_descriptors(long count, double seconds = 8.0);
    // The checks after every scenario: the bridge serves a request and a fresh spectator, gets back to its
    // baseline descriptors and near its baseline memory, and every command got exactly one answer.
    void expect_recovered(const std::string& scenario);

    // The bridge's limit on open descriptors, soft and hard, when a fixture sets one before SetUp.
    std::optional<unsigned long> bridge_descriptor_limit;
    std::optional<FakeStation> station;
    unsigned short station_port = 0;
    unsigned short login_port = 0;  // what the operator gave the bridge as the Station's port
    std::unique_ptr<BridgeProcess> bridge;
    std::string manage_path;
    std::unique_ptr<OperatorWindow> operator_window;
    std::int64_t station_time = 0;  // the `time` of the last state pushed
    std::chrono::steady_clock::time_point last_command_sent;
    ProcessFigures baseline;
};

}  // namespace pistavolo::testing
