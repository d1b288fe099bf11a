#include "integration/link/link_test.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo::testing {

namespace json = boost::json;

std::string type_of(const json::object& message) {
    const auto* type = message.if_contains("type");
    return type && type->is_string() ? std::string(type->get_string()) : std::string();
}

MessageTest status_with_link(std::string link) {
    return [link](const json::object& message) {
        return type_of(message) == "state" && message.at("link").as_string() == link;
    };
}

MessageTest message_of_type(std::string type) {
    return [type](const json::object& message) { return type_of(message) == type; };
}

std::vector<json::object> read_through(TestClient& client, const MessageTest& until, int most) {
    std::vector<json::object> seen;
    for (int i = 0; i < most; ++i) {
        seen.push_back(client.read_json());
        if (until(seen.back())) return seen;
    }
    ADD_FAILURE() << "the awaited message did not come; last: " << json::serialize(seen.back());
    return seen;
}

json::object next_outcome(TestClient& client) {
    return read_through(client, [](const json::object& message) { return type_of(message) != "state"; }).back();
}

HarnessOptions with_exchange_limit(double seconds) {
    HarnessOptions options;
    options.station_exchange_limit = seconds;
    return options;
}

HttpAnswer LinkTest::manage(const std::string& route, const std::string& body) {
    return post_same_origin(bridge.port, bridge.manage_path() + route, body);
}

HttpAnswer LinkTest::probe(const std::string& url) {
    return manage("/probe", json::serialize(json::object{{"url", url}}));
}

std::string LinkTest::fresh_probe() {
    bridge.advance(2.0);
    auto answer = probe(station.base());
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return std::string(json::parse(answer.body).at("probe").as_string());
}

HttpAnswer LinkTest::login(const std::string& nonce, const std::string& user, const std::string& password) {
    json::object body{{"probe", nonce}, {"confirmed", true}, {"username", user}, {"password", password}};
    return manage("/connect", json::serialize(body));
}

void LinkTest::connect_station() {
    auto answer = login(fresh_probe());
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(bridge.wait_until([&] { return bridge.bridge->upstream != nullptr; })) << "the link never opened";
}

void LinkTest::make_ready(int time) {
    station.push(json::serialize(
        json::object{{"time", time}, {"command_protocol", 1}, {"control_role", "operator"}}));
    ASSERT_TRUE(wait_for_link("connected")) << "the state was never merged";
}

std::string LinkTest::link_reported() {
    return bridge.on_loop([&] { return std::string(bridge.bridge->status().at("link").as_string()); });
}

bool LinkTest::wait_for_link(const std::string& link) {
    return bridge.wait_until([&] { return bridge.bridge->status().at("link").as_string() == link; });
}

std::unique_ptr<TestClient> LinkTest::open_operator() {
    auto client = std::make_unique<TestClient>(bridge.port, bridge.manage_path() + "/ws", same_origin(bridge.port));
    EXPECT_EQ(type_of(client->read_json()), "hello");
    EXPECT_EQ(type_of(client->read_json()), "state");
    return client;
}

std::unique_ptr<TestClient> LinkTest::open_viewer() {
    auto client = std::make_unique<TestClient>(bridge.port, bridge.session_path() + "/ws", same_origin(bridge.port));
    EXPECT_EQ(type_of(client->read_json()), "hello");
    EXPECT_EQ(type_of(client->read_json()), "state");
    return client;
}

void LinkTest::send_command(TestClient& client, const std::string& id, const std::string& command) {
    client.write(R"({"id": )" + id + R"(, "command": )" + command + "}");
}

}  // namespace pistavolo::testing
