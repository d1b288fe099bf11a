// The login and the disconnect over real HTTP: every answer of the login, the probe that it consumes, the
// Station's identity, and the credentials that live only from the login to the disconnect.
#include "integration/link/link_test.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

const std::string unconfirmed = "Probe and physically confirm Station first";
const std::string bad_credentials = "Invalid operator credentials";
const std::string station_refused = "Station role or operator authentication rejected";

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class LoginTest : public LinkTest {
protected:
    HttpAnswer login_with(json::object fields) { return manage("/connect", json::serialize(fields)); }
    json::object proper(const std::string& nonce) {
        return {{"probe", nonce}, {"confirmed", true}, {"username", "operator"}, {"password", "s3cret:word"}};
    }
    bool worker_exists() {
        return bridge.on_loop([&] { return static_cast<bool>(bridge.bridge->worker); });
    }
};

TEST_F(LoginTest, StartsTheLinkAndAnswersConnecting) {
    auto answer = login(fresh_probe());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"connecting":true})");
    EXPECT_TRUE(wait_for_link("stale")) << "open, no state yet";
    auto info = bridge.on_loop([&] { return json::serialize(bridge.bridge->info.object()); });
    EXPECT_EQ(info, R"({"role":"Station","hardware":"K310","firmware":"2.4.1","device_id":"K310-0042","boot_id":17})");
}

// Each refusal, then the same nonce with a proper login: refusals before the credentials reach the Station keep
// the probe; a refusal by the Station consumes it.
TEST_F(LoginTest, AnswersOfTheLogin) {
    struct Case {
        const char* why;
        std::function<std::string(const std::string& nonce)> body;
        int status;
        std::string text;
        bool probe_kept;
    };
    auto with = [this](std::function<void(json::object&)> change) {
        return [this, change](const std::string& nonce) {
            auto fields = proper(nonce);
            change(fields);
            return json::serialize(fields);
        };
    };
    Case cases[] = {
        {"not JSON", [](const std::string&) { return std::string("{\"probe\": "); }, 400, "JSON object required", true},
        {"not an object", [](const std::string& nonce) { return "[\"" + nonce + "\"]"; }, 400, "JSON object required",
         true},
        {"no nonce", with([](json::object& f) { f.erase("probe"); }), 403, unconfirmed, true},
        {"another nonce", with([](json::object& f) { f["probe"] = std::string(32, 'A'); }), 403, unconfirmed, true},
        {"confirmed missing", with([](json::object& f) { f.erase("confirmed"); }), 403, unconfirmed, true},
        {"confirmed false", with([](json::object& f) { f["confirmed"] = false; }), 403, unconfirmed, true},
        {"confirmed \"true\"", with([](json::object& f) { f["confirmed"] = "true"; }), 403, unconfirmed, true},
        {"confirmed 1", with([](json::object& f) { f["confirmed"] = 1; }), 403, unconfirmed, true},
        {"colon in the user name", with([](json::object& f) { f["username"] = "oper:ator"; }), 400, bad_credentials,
         true},
        {"empty user name", with([](json::object& f) { f["username"] = ""; }), 400, bad_credentials, true},
        {"empty password", with([](json::object& f) { f["password"] = ""; }), 400, bad_credentials, true},
        {"user name not text", with([](json::object& f) { f["username"] = 7; }), 400, bad_credentials, true},
        {"no password", with([](json::object& f) { f.erase("password"); }), 400, bad_credentials, true},
        {"user name of 129 code points", with([](json::object& f) { f["username"] = repeated("é", 129); }), 400,
         bad_credentials, true},
        {"password of 257 code points", with([](json::object& f) { f["password"] = repeated("ñ", 257); }), 400,
         bad_credentials, true},
        {"password the Station refuses", with([](json::object& f) { f["password"] = "wrong"; }), 403,
         station_refused, false},
    };
    for (const auto& c : cases) {
        std::string nonce = fresh_probe();
        auto answer = manage("/connect", c.body(nonce));
        EXPECT_EQ(answer.status, c.status) << c.why;
        EXPECT_EQ(answer.body, c.text) << c.why;
        EXPECT_FALSE(worker_exists()) << c.why;

        auto again = login(nonce);
        if (c.probe_kept) {
            EXPECT_EQ(again.status, 200) << c.why << ": the probe should still be there";
            EXPECT_EQ(disconnect().status, 200);
        } else {
            EXPECT_EQ(again.status, 403) << c.why << ": the probe should be used up";
            EXPECT_EQ(again.body, unconfirmed) << c.why;
        }
    }
}

TEST_F(LoginTest, NonceValidForOneHundredTwentySeconds) {
    struct {
        double after;
        int status;
    } cases[] = {{119.0, 200}, {120.0, 200}, {121.0, 403}};
    for (const auto& c : cases) {
        std::string nonce = fresh_probe();
        bridge.advance(c.after);
        auto answer = login(nonce);
        EXPECT_EQ(answer.status, c.status) << c.after << " s";
        if (answer.status == 200) {
            disconnect();
        } else {
            EXPECT_EQ(answer.body, unconfirmed);
        }
    }
}

TEST_F(LoginTest, LongestCredentialsCountCodePointsAndReachTheStationAsUtf8) {
    struct {
        std::string user;
        std::string password;
    } cases[] = {
        {repeated("é", 128), "pw"},
        {"operator", repeated("ñ", 256)},
        {"José", "contraseña✓"},
    };
    for (const auto& c : cases) {
        station.script([&](FakeScript& s) {
            s.user = c.user;
            s.password = c.password;
        });
        auto answer = login(fresh_probe(), c.user, c.password);
        EXPECT_EQ(answer.status, 200) << c.user << " / " << c.password;
        disconnect();
    }
}

TEST_F(LoginTest, StationIdentityDecides) {
    struct Case {
        const char* why;
        std::string device_info;
        int status;
        std::string info;  // what the bridge keeps when accepted
    } cases[] = {
        {"no firmware", R"({"role": "Station", "hardware": "K310", "device_id": 5, "boot_id": [1], "extra": 1})", 200,
         R"({"role":"Station","hardware":"K310","firmware":null,"device_id":5,"boot_id":[1]})"},
        {"another hardware code", R"({"role": "Station", "hardware": "K311"})", 403, ""},
        {"another role", R"({"role": "station", "hardware": "K310"})", 403, ""},
        {"not JSON", R"({"role": "Station", "hardware": "K310")", 403, ""},
        {"not an object", R"(["Station", "K310"])", 403, ""},
        {"over 8192 bytes", R"({"role": "Station", "hardware": "K310", "pad": ")" + std::string(8200, 'x') + "\"}",
         403, ""},
    };
    for (const auto& c : cases) {
        station.script([&](FakeScript& s) { s.device_info.body = c.device_info; });
        auto answer = login(fresh_probe());
        EXPECT_EQ(answer.status, c.status) << c.why;
        if (c.status == 200) {
            EXPECT_EQ(bridge.on_loop([&] { return json::serialize(bridge.bridge->info.object()); }), c.info) << c.why;
            disconnect();
        } else {
            EXPECT_EQ(answer.body, station_refused) << c.why;
            EXPECT_FALSE(worker_exists()) << c.why;
            EXPECT_EQ(bridge.on_loop([&] { return json::serialize(bridge.bridge->info.object()); }), "{}") << c.why;
        }
    }
}

TEST_F(LoginTest, RefusedWhileAWorkerExistsEvenBetweenAttempts) {
    connect_station();
    auto answer = login("anything");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Already connected/connecting");
    station.close_sockets();
    ASSERT_TRUE(wait_for_link("disconnected"));
    answer = login("anything");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Already connected/connecting");
}

TEST_F(LoginTest, DisconnectForgetsTheStationButNotTheProbe) {
    auto viewer = open_viewer();
    std::string nonce = fresh_probe();
    auto answer = disconnect();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"disconnected":true})");
    auto status = viewer->read_json();
    EXPECT_EQ(json::serialize(status),
              R"({"type":"state","link":"disconnected","state":null,"clients":1,"limit":10,"station":{},)"
              R"("operator_connected":false})");

    ASSERT_EQ(login(nonce).status, 200) << "the disconnect left the probe alone";
    ASSERT_TRUE(wait_for_link("stale"));
    station.push(R"({"time": 3})");
    ASSERT_TRUE(wait_for_link("connected"));
    EXPECT_EQ(disconnect().status, 200);
    auto last = read_through(*viewer, [](const json::object& m) { return m.at("station").as_object().empty(); });
    EXPECT_EQ(last.back().at("link"), "disconnected");
    EXPECT_EQ(last.back().at("state"), nullptr);
    bridge.on_loop([&] {
        const auto& b = *bridge.bridge;
        EXPECT_FALSE(b.auth) << "the credentials outlived the disconnect";
        EXPECT_FALSE(b.base);
        EXPECT_FALSE(b.worker);
        EXPECT_FALSE(b.upstream);
        EXPECT_TRUE(b.snapshot.empty());
        EXPECT_TRUE(b.info.empty());
        EXPECT_EQ(b.link, "disconnected");
        return 0;
    });
    EXPECT_TRUE(station.wait_for([&] { return station.open_sockets() == 0; })) << "the upstream stayed open";
}

}  // namespace
}  // namespace pistavolo::testing
