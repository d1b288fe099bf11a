#include "server/station_checks.h"

#include "integration/station/station_test.h"

#include <boost/json.hpp>

namespace pistavolo::testing {
namespace {

using namespace std::chrono_literals;

class StationChecksTest : public StationTest {
protected:
    std::string public_failure() { return failure_of(check_public(client, station.base())); }
    std::string authenticated_failure() {
        return failure_of(check_authenticated(client, station.base(), station.authorization()));
    }
};

TEST_F(StationChecksTest, PublicCheckAsksWithoutCredentials) {
    EXPECT_EQ(public_failure(), "no failure");
    EXPECT_EQ(station.requests(),
              (std::vector<SeenRequest>{{"GET", "/connect", false}, {"GET", "/device-info", false}}));
}

TEST_F(StationChecksTest, PortalMustAnswer200WithItsBytes) {
    const std::string filler(8192 - 9, '.');
    struct {
        FakeAnswer portal;
        const char* failure;
    } cases[] = {
        {{200, "Pistavolo", {}}, "no failure"},
        {{200, filler + "Pistavolo", {}}, "no failure"},
        {{200, filler + ".Pistavolo", {}}, station_failure::response_too_large},
        {{200, "pistavolo", {}}, station_failure::no_portal},
        {{200, "", {}}, station_failure::no_portal},
        {{404, "Pistavolo", {}}, station_failure::no_portal},
        {{302, "Pistavolo", {{"Location", "/portal"}}}, station_failure::no_portal},
    };
    station.script([](FakeScript& script) { script.pages["/portal"] = {200, "Pistavolo", {}}; });
    for (const auto& c : cases) {
        station.script([&](FakeScript& script) { script.portal = c.portal; });
        EXPECT_EQ(public_failure(), c.failure) << c.portal.status << " " << c.portal.body.size();
    }
    for (const auto& request : station.requests()) EXPECT_NE(request.path, "/portal");
}

TEST_F(StationChecksTest, ChallengeMustBeBasicOrDigest) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct {
        int status;
        Headers headers;
        const char* failure;
    } cases[] = {
        {401, {{"WWW-Authenticate", "Basic realm=\"Station\""}}, "no failure"},
        {401, {{"WWW-Authenticate", "DIGEST realm=\"Station\", nonce=\"1\""}}, "no failure"},
        {401, {{"WWW-Authenticate", "digest"}}, "no failure"},
        {401, {{"WWW-Authenticate", "Bearer realm=\"Station\""}}, station_failure::no_challenge},
        {401, {{"WWW-Authenticate", "Basically"}}, station_failure::no_challenge},
        {401, {}, station_failure::no_challenge},
        // Only the first challenge counts.
        {401, {{"WWW-Authenticate", "Bearer"}, {"WWW-Authenticate", "Basic"}}, station_failure::no_challenge},
        {200, {{"WWW-Authenticate", "Basic"}}, station_failure::no_challenge},
        {403, {{"WWW-Authenticate", "Basic"}}, station_failure::no_challenge},
    };
    for (const auto& c : cases) {
        station.script([&](FakeScript& script) { script.challenge = {c.status, "", c.headers}; });
        EXPECT_EQ(public_failure(), c.failure) << c.status << " " << c.headers.size();
    }
}

TEST_F(StationChecksTest, ChallengeBodyIsNotRead) {
    station.script([](FakeScript& script) { script.challenge.body = std::string(100000, 'x'); });
    EXPECT_EQ(public_failure(), "no failure");
}

TEST_F(StationChecksTest, AuthenticatedCheckReturnsTheDeviceInformationInOrder) {
    station.script([](FakeScript& script) {
        script.device_info.body =
            R"({"boot_id": [1, 2], "extra": 1, "device_id": null, "firmware": {"v": 2}, "hardware": "K310",)"
            R"( "role": "Station"})";
    });
    auto info = run(check_authenticated(client, station.base(), station.authorization()));
    EXPECT_EQ(boost::json::serialize(info),
              R"({"role":"Station","hardware":"K310","firmware":{"v":2},"device_id":null,"boot_id":[1,2]})");
    EXPECT_EQ(station.requests(), (std::vector<SeenRequest>{{"GET", "/device-info", true}}));
}

TEST_F(StationChecksTest, MissingDeviceInformationIsNull) {
    station.script([](FakeScript& script) {
        script.device_info.body = R"({"role": "Station", "hardware": "K310", "device_id": "K1"})";
    });
    auto info = run(check_authenticated(client, station.base(), station.authorization()));
    EXPECT_EQ(boost::json::serialize(info),
              R"({"role":"Station","hardware":"K310","firmware":null,"device_id":"K1","boot_id":null})");
}

TEST_F(StationChecksTest, AuthenticatedCheckFailures) {
    struct {
        FakeAnswer device_info;
        const char* failure;
    } cases[] = {
        {{401, R"({"role": "Station", "hardware": "K310"})", {}}, station_failure::authentication_rejected},
        {{302, "", {{"Location", "/device-info"}}}, station_failure::authentication_rejected},
        {{204, "", {}}, station_failure::authentication_rejected},
        {{200, R"({"role": "Station", "hardware": "K320"})", {}}, station_failure::not_station},
        {{200, R"({"role": "station", "hardware": "K310"})", {}}, station_failure::not_station},
        {{200, R"({"role": ["Station"], "hardware": "K310"})", {}}, station_failure::not_station},
        {{200, R"({"hardware": "K310"})", {}}, station_failure::not_station},
        {{200, R"([{"role": "Station", "hardware": "K310"}])", {}}, station_failure::not_station},
        {{200, R"(role=Station)", {}}, station_failure::not_station},
        {{200, "{\"role\": \"Station\", \"hardware\": \"K310\", \"boot_id\": \"\xff\"}", {}},
         station_failure::not_station},
        {{200, R"({"role": "Station", "hardware": "K310", "boot_id": ")" + std::string(8192, 'x') + "\"}", {}},
         station_failure::response_too_large},
    };
    for (const auto& c : cases) {
        station.script([&](FakeScript& script) { script.device_info = c.device_info; });
        EXPECT_EQ(authenticated_failure(), c.failure) << c.device_info.status << " " << c.device_info.body;
    }
}

TEST_F(StationChecksTest, WrongCredentialsAreRejected) {
    EXPECT_EQ(failure_of(check_authenticated(client, station.base(), basic_authorization("operator", "nope"))),
              station_failure::authentication_rejected);
}

// The steps of one upstream connection attempt, in the order the Station must see them.
TEST_F(StationChecksTest, ConnectionAttemptOrder) {
    run(check_public(client, station.base()));
    run(check_authenticated(client, station.base(), station.authorization()));
    auto socket = run(client.open_socket(station.base(), station.authorization()));
    EXPECT_EQ(station.requests(), (std::vector<SeenRequest>{{"GET", "/connect", false},
                                                            {"GET", "/device-info", false},
                                                            {"GET", "/device-info", true},
                                                            {"GET", "/timerws", true}}));
}

class SlowStationChecksTest : public StationTest {
protected:
    SlowStationChecksTest() : StationTest(StationLimits{200ms, 8192, 32768, 15000ms}) {}
};

TEST_F(SlowStationChecksTest, StationThatNeverAnswersFailsBothChecks) {
    station.script([](FakeScript& script) { script.portal.never = true; });
    EXPECT_EQ(failure_of(check_public(client, station.base())), "other failure");
    station.script([](FakeScript& script) { script.device_info.never = true; });
    EXPECT_EQ(failure_of(check_authenticated(client, station.base(), station.authorization())), "other failure");
}

}  // namespace
}  // namespace pistavolo::testing
