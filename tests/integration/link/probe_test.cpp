// The probe over real HTTP against a fake Station: its answers, its 2-second spacing, and the portal and
// challenge checks that decide whether a device looks like a Station.
#include "integration/link/link_test.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo::testing {
namespace {

namespace json = boost::json;

const std::string not_detected = "Cannot detect Station. Verify IP and PC Wi-Fi.";
const std::string too_many = "429: Too Many Requests";

class ProbeTest : public LinkTest {
protected:
    ProbeTest() : LinkTest(with_exchange_limit(1.0)) {}

    std::string probed_nonce() {
        return bridge.on_loop([&] { return bridge.bridge->probed ? bridge.bridge->probed->nonce : std::string(); });
    }
};

TEST_F(ProbeTest, AnswersWithNonceBaseAndWarning) {
    auto answer = probe(station.base() + "/");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers["content-type"].rfind("application/json", 0), 0u);
    auto nonce = std::string(json::parse(answer.body).at("probe").as_string());
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(answer.body, R"({"probe":")" + nonce + R"(","url":")" + station.base() +
                               R"(","warning":"Public portal detected, NOT cryptographic identity. Verify the )"
                               R"(physical Station Wi-Fi before entering credentials."})");
    EXPECT_EQ(probed_nonce(), nonce);
    EXPECT_EQ(station.requests(),
              (std::vector<SeenRequest>{{"GET", "/connect", false}, {"GET", "/device-info", false}}));
}

TEST_F(ProbeTest, RefusesUnusableBodiesAndAddressesWithoutTouchingTheProbe) {
    std::string kept = fresh_probe();
    std::string port = std::to_string(station.port());
    const std::string bodies[] = {
        "{not json",
        R"(["http://127.0.0.1"])",
        "{}",
        R"({"url": 5})",
        R"({"url": "https://127.0.0.1:)" + port + R"("})",
        R"({"url": "http://127.0.0.1:)" + port + R"(/connect"})",
        R"({"url": "http://user@127.0.0.1:)" + port + R"("})",
        R"({"url": "http://localhost:)" + port + R"("})",
        R"({"url": "http://127.0.0.1:0"})",
    };
    for (const auto& body : bodies) {
        bridge.advance(2.0);
        auto answer = manage("/probe", body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body, not_detected) << body;
    }
    EXPECT_EQ(probed_nonce(), kept);
    EXPECT_EQ(login(kept).status, 200) << "a failed probe leaves the last good nonce valid";
}

TEST_F(ProbeTest, LaterSuccessfulProbeReplacesTheNonce) {
    std::string first = fresh_probe();
    std::string second = fresh_probe();
    EXPECT_NE(first, second);
    auto refused = login(first);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Probe and physically confirm Station first");
    EXPECT_EQ(login(second).status, 200);
}

TEST_F(ProbeTest, OneProbeInTwoSeconds) {
    std::string first = fresh_probe();
    bridge.advance(1.5);
    auto refused = probe(station.base());
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, too_many);
    EXPECT_EQ(probed_nonce(), first);
    bridge.advance(0.5);
    EXPECT_EQ(probe(station.base()).status, 200) << "2 seconds after the last counted probe";
}

TEST_F(ProbeTest, RefusalsDoNotCountButDetectionFailuresDo) {
    fresh_probe();
    // 403 and 429 just before the 2 seconds are over: neither pushes the next allowed probe further.
    bridge.advance(1.75);
    HttpCall foreign;
    foreign.method = "POST";
    foreign.target = "/manage/wrong-token/probe";
    foreign.origin = same_origin(bridge.port);
    foreign.body = R"({"url": "http://127.0.0.1"})";
    auto forbidden = http_request(bridge.port, foreign);
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "Management only on this PC");
    EXPECT_EQ(probe(station.base()).status, 429);
    bridge.advance(0.25);
    EXPECT_EQ(probe(station.base()).status, 200);

    // A probe that fails to detect the Station counts.
    bridge.advance(2.0);
    EXPECT_EQ(probe("ftp://127.0.0.1").status, 400);
    bridge.advance(1.75);
    auto refused = probe(station.base());
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, too_many);
}

TEST_F(ProbeTest, DisconnectFirstWhileTheWorkerExists) {
    connect_station();
    bridge.advance(1.0);
    auto refused = probe(station.base());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "Disconnect first");
    bridge.advance(1.0);
    EXPECT_EQ(disconnect().status, 200);
    EXPECT_EQ(probe(station.base()).status, 200) << "the 409 did not count for the spacing";
}

std::string portal_of_size(std::size_t size) {
    std::string page = "<title>Pistavolo</title>";
    page.resize(size, ' ');
    return page;
}

TEST_F(ProbeTest, LooksForThePortalAndTheChallenge) {
    struct Case {
        const char* why;
        std::function<void(FakeScript&)> change;
        int status;
    } cases[] = {
        {"portal of exactly 8192 bytes", [](FakeScript& s) { s.portal.body = portal_of_size(8192); }, 200},
        {"portal of 8193 bytes", [](FakeScript& s) { s.portal.body = portal_of_size(8193); }, 400},
        {"portal without the exact bytes", [](FakeScript& s) { s.portal.body = "<title>PISTAVOLO</title>"; }, 400},
        {"portal with another status", [](FakeScript& s) { s.portal.status = 203; }, 400},
        {"portal moved elsewhere",
         [](FakeScript& s) {
             s.pages["/portal"] = s.portal;
             s.portal = {302, "", {{"Location", "/portal"}}};
         },
         400},
        {"DIGEST challenge", [](FakeScript& s) { s.challenge.headers = {{"WWW-Authenticate", "DIGEST realm=x"}}; },
         200},
        {"basic challenge", [](FakeScript& s) { s.challenge.headers = {{"WWW-Authenticate", "basic"}}; }, 200},
        {"Bearer challenge", [](FakeScript& s) { s.challenge.headers = {{"WWW-Authenticate", "Bearer realm=x"}}; },
         400},
        {"Basic challenge without 401", [](FakeScript& s) { s.challenge.status = 403; }, 400},
        {"401 without a challenge", [](FakeScript& s) { s.challenge.headers.clear(); }, 400},
        {"device information open to all", [](FakeScript& s) { s.challenge = s.device_info; }, 400},
        {"portal never answers", [](FakeScript& s) { s.portal.never = true; }, 400},
        {"challenge never answers", [](FakeScript& s) { s.challenge.never = true; }, 400},
    };
    FakeScript original;
    for (const auto& c : cases) {
        station.script([&](FakeScript& s) {
            s = original;
            c.change(s);
        });
        bridge.advance(2.0);
        auto answer = probe(station.base());
        EXPECT_EQ(answer.status, c.status) << c.why;
        if (c.status != 200) {
            EXPECT_EQ(answer.body, not_detected) << c.why;
        }
    }
    for (const auto& request : station.requests()) EXPECT_NE(request.path, "/portal") << "a redirect was followed";
}

}  // namespace
}  // namespace pistavolo::testing
