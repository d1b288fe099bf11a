#pragma once
// A bridge on its real HTTP front and a fake Station on loopback, driven the way the operator's page drives
// them: management requests and the operator's WebSocket.
#include "harness/bridge_harness.h"
#include "support/fake_station.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pistavolo::testing {

using MessageTest = std::function<bool(const boost::json::object&)>;

// A status message whose `link` is `link`.
MessageTest status_with_link(std::string link);
// A message of this `type`.
MessageTest message_of_type(std::string type);
std::string type_of(const boost::json::object& message);

// Reads messages until one passes `until`; returns every message read, that one last. Fails the test when
// `most` messages pass without it.
std::vector<boost::json::object> read_through(TestClient& client, const MessageTest& until, int most = 50);
// The first message that is not a status message (an outcome of a command).
boost::json::object next_outcome(TestClient& client);

// Default options, with a shorter time limit for each Station exchange.
HarnessOptions with_exchange_limit(double seconds);

class LinkTest : public ::testing::Test {
protected:
    explicit LinkTest(HarnessOptions options = {}) : bridge(std::move(options)) {}

    // POST /manage/TOKEN + route, from this PC and the same origin.
    HttpAnswer manage(const std::string& route, const std::string& body = {});
    HttpAnswer probe(const std::string& url);
    // Two seconds on, so that the spacing of probes allows it, then a probe that must succeed; the nonce.
    std::string fresh_probe();
    // A login with the script's credentials (or the given ones) and the confirmation.
    HttpAnswer login(const std::string& nonce, const std::string& user = "operator",
                     const std::string& password = "s3cret:word");
    HttpAnswer disconnect() { return manage("/disconnect"); }
    // Probe, login, and wait until the upstream WebSocket is open.
    void connect_station();
    // The Station sends a state that makes commands possible; waits until it is merged.
    void make_ready(int time = 1);
    // The bridge's own view, read on its loop.
    std::string link_reported();
    bool wait_for_link(const std::string& link);

    std::unique_ptr<TestClient> open_operator();
    std::unique_ptr<TestClient> open_viewer();
    // {"id": ID, "command": COMMAND} from the operator's window.
    static void send_command(TestClient& client, const std::string& id, const std::string& command);

    FakeStation station{"127.0.0.1", 0};  // outlives the bridge, which disconnects from it when it stops
    BridgeHarness bridge;
};

}  // namespace pistavolo::testing
