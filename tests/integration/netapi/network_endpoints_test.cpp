// The spectator-network endpoints over real sockets, against the real interfaces of the test's namespace:
// the network data, choosing and changing the venue network, and opening the OS network settings.
#include "venue_bridge.h"

#include <gtest/gtest.h>

namespace pistavolo::testing {
namespace {

// Every row of the namespace; no OS tool reports kinds here, so they come from the names.
const std::string rows_with_station_at_10_88_0_2 =
    R"([{"id":"eth-venue|10.77.0.1","name":"eth-venue","address":"10.77.0.1","kind":"unknown",)"
    R"("station_network":false,"eligible":true},)"
    R"({"id":"peer-station|10.88.0.2","name":"peer-station","address":"10.88.0.2","kind":"unknown",)"
    R"("station_network":true,"eligible":false},)"
    R"({"id":"peer-venue|10.77.0.2","name":"peer-venue","address":"10.77.0.2","kind":"unknown",)"
    R"("station_network":false,"eligible":true},)"
    R"({"id":"wlan-station|10.88.0.1","name":"wlan-station","address":"10.88.0.1","kind":"wifi",)"
    R"("station_network":true,"eligible":false}])";

TEST(NetworkData, ExactShapeBeforeAndAfterTheChoice) {
    VenueBridge venue(VenueBridge::desktop());
    venue.station_probed_at("http://10.88.0.2");
    EXPECT_EQ(venue.get("/network").body,
              R"({"interfaces":)" + rows_with_station_at_10_88_0_2 +
                  R"(,"selected":null,"address":null,"share_ready":false,"station_reachable":false,)"
                  R"("issues":["sharing_not_started"],"desktop":true,"open_settings":false,"session_url":null,)"
                  R"("firewall":null})");

    auto chosen = venue.choose(venue_row);
    auto expected = R"({"interfaces":)" + rows_with_station_at_10_88_0_2 +
                    R"(,"selected":"eth-venue|10.77.0.1","address":"10.77.0.1","share_ready":true,)"
                    R"("station_reachable":false,"issues":[],"desktop":true,"open_settings":false,)"
                    R"("session_url":")" +
                    venue.session_link(venue_address) + R"(","firewall":null})";
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.body, expected) << "the choice answers the fresh network data";
    EXPECT_EQ(chosen.headers["content-type"].rfind("application/json", 0), 0u);
    EXPECT_EQ(venue.get("/network").body, expected);
}

TEST(NetworkData, IssuesFollowTheRowsAndTheSelection) {
    VenueBridge venue(VenueBridge::desktop());
    EXPECT_EQ(venue.network().at("issues"), json::parse(R"(["sharing_not_started"])"));

    venue.select(venue_row);
    auto data = venue.network();
    EXPECT_EQ(data.at("issues"), json::array());
    EXPECT_EQ(data.at("share_ready"), true);

    // The selected interface goes away before any re-check: the data already shows it.
    set_link("eth-venue", "down");
    data = venue.network();
    EXPECT_EQ(data.at("share_ready"), false);
    EXPECT_EQ(data.at("selected"), nullptr);
    EXPECT_EQ(data.at("session_url"), nullptr);
    EXPECT_EQ(data.at("issues"), json::parse(R"(["sharing_not_started"])"));
    EXPECT_EQ(venue.selected_address(), venue_address) << "only the re-check withdraws the choice";

    for (const char* device : {"peer-venue", "wlan-station", "peer-station"}) set_link(device, "down");
    data = venue.network();
    EXPECT_EQ(data.at("interfaces"), json::array());
    EXPECT_EQ(data.at("issues"), json::parse(R"(["no_spectator_network"])"));
}

TEST(NetworkData, OnlyStationNetworksLeftMeansNoSpectatorNetwork) {
    VenueBridge venue(VenueBridge::desktop());
    venue.station_probed_at("http://10.88.0.2");
    set_link("eth-venue", "down");
    set_link("peer-venue", "down");
    auto data = venue.network();
    EXPECT_EQ(data.at("interfaces").as_array().size(), 2u);
    EXPECT_EQ(data.at("issues"), json::parse(R"(["no_spectator_network"])"));
}

TEST(NetworkData, StandaloneSharesTheLanAddressWhileItIsEligible) {
    VenueBridge venue(VenueBridge::standalone());
    auto data = venue.network();
    EXPECT_EQ(data.at("selected"), json::value(venue_row.c_str()));
    EXPECT_EQ(data.at("share_ready"), true);
    EXPECT_EQ(data.at("desktop"), false);
    EXPECT_EQ(data.at("open_settings"), false);
    EXPECT_EQ(data.at("session_url"), json::value(venue.session_link(venue_address).c_str()));

    venue.station_probed_at("http://10.77.0.2");
    data = venue.network();
    EXPECT_EQ(data.at("share_ready"), false) << "the Station turned up on the venue network";
    EXPECT_EQ(data.at("session_url"), nullptr);
    EXPECT_EQ(data.at("issues"), json::parse(R"(["sharing_not_started"])"));
}

TEST(NetworkData, StationReachableIsTheRawLinkState) {
    VenueBridge venue(VenueBridge::desktop());
    struct Case {
        const char* link;
        double snapshot_age;
        bool reachable;
    } cases[] = {{"disconnected", 0, false}, {"connecting", 0, false}, {"connected", 0, true},
                 {"connected", 60, true}};  // stale for the clients, still connected here
    for (const auto& c : cases) {
        venue.harness.on_loop([&] {
            venue.bridge().link = c.link;
            venue.bridge().last_snapshot = venue.harness.clock->now() - c.snapshot_age;
            return 0;
        });
        EXPECT_EQ(venue.network().at("station_reachable"), c.reachable) << c.link << " " << c.snapshot_age;
    }
}

TEST(NetworkEndpoints, ManagementOnly) {
    VenueBridge venue(VenueBridge::desktop());
    struct Case {
        const char* method;
        const char* route;
    } routes[] = {{"GET", "/network"}, {"POST", "/network"}, {"POST", "/open-settings"}};
    struct Caller {
        std::string token;
        std::string source;
    } callers[] = {{"not-the-admin-token", ""}, {venue.bridge().admin_token, venue_address}};
    for (const auto& route : routes) {
        for (const auto& caller : callers) {
            HttpCall call{route.method, "/manage/" + caller.token + route.route};
            call.origin = same_origin(venue.port());
            call.body = R"({"interface":"eth-venue|10.77.0.1","panel":"wifi"})";
            call.source_address = caller.source;
            auto answer = http_request(venue.port(), call);
            EXPECT_EQ(answer.status, 403) << route.method << route.route << " from " << caller.source;
            EXPECT_EQ(answer.body, "Management only on this PC") << route.method << route.route;
        }
    }
    EXPECT_TRUE(venue.listener_calls().empty());
}

// ---- choosing the venue network

TEST(SelectNetwork, RefusesBodiesAndRowsItCannotUse) {
    VenueBridge venue(VenueBridge::desktop());
    venue.station_probed_at("http://10.88.0.2");
    const std::string no_choice = "Choose a local network";
    const std::string not_venue = "Use a venue network different from the timer Wi-Fi";
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {"", no_choice},  // not JSON at all: a clear 400 rather than a server error
        {"eth-venue|10.77.0.1", no_choice},
        {R"({"interface": "eth-venue|10.77.0.1")", no_choice},
        {R"(["eth-venue|10.77.0.1"])", no_choice},
        {R"("eth-venue|10.77.0.1")", no_choice},
        {"{}", no_choice},
        {R"({"interface": 5})", no_choice},
        {R"({"interface": null})", no_choice},
        {R"({"interface": ["eth-venue|10.77.0.1"]})", no_choice},
        {R"({"interface": "nowhere|10.1.2.3"})", not_venue},
        {R"({"interface": ""})", not_venue},
        {R"({"interface": "eth-venue|10.77.0.1 "})", not_venue},
        {R"({"interface": "ETH-VENUE|10.77.0.1"})", not_venue},
        {R"({"interface": "10.77.0.1"})", not_venue},
        {R"({"interface": "wlan-station|10.88.0.1"})", not_venue},  // the Station's network
        {R"({"interface": "peer-station|10.88.0.2"})", not_venue},
    };
    auto token = venue.viewer_token();
    for (const auto& c : cases) {
        auto answer = venue.post("/network", c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.body;
        EXPECT_FALSE(answer.has("content-security-policy")) << c.body;
    }
    EXPECT_TRUE(venue.listener_calls().empty());
    venue.expect_unchanged(std::nullopt, token, 0);
}

TEST(SelectNetwork, TheAddressInForceChangesNothing) {
    VenueBridge venue(VenueBridge::desktop());
    venue.select(venue_row);
    // The same address on a second interface is the same venue address.
    auto added = run_captured({"ip", "addr", "add", "10.77.0.1/24", "dev", "peer-venue"}, std::chrono::seconds(10));
    ASSERT_EQ(added.exit_status, 0);

    auto operator_window = venue.open_operator();
    auto viewer = venue.open_viewer();
    auto token = venue.viewer_token();
    for (const std::string row : {venue_row, std::string("peer-venue|10.77.0.1")}) {
        auto answer = venue.choose(row);
        EXPECT_EQ(answer.status, 200) << row;
        auto data = json::parse(answer.body);
        EXPECT_EQ(data.at("selected"), json::value(venue_row.c_str())) << "the first row with that address";
        EXPECT_EQ(data.at("session_url"), json::value(venue.session_link(venue_address).c_str()));
    }
    EXPECT_EQ(venue.listener_calls(), (std::vector<std::optional<std::string>>{venue_address}));
    venue.expect_unchanged(venue_address, token, 2);
    // Both connections are still served.
    venue.harness.on_loop([&] {
        venue.bridge().broadcast();
        return 0;
    });
    for (auto* client : {operator_window.get(), viewer.get()}) {
        auto message = client->read_json();
        while (type_of(message) != "state") message = client->read_json();
        EXPECT_EQ(message.at("clients"), 2);
    }
}

TEST(SelectNetwork, StandaloneKeepsItsLanAddress) {
    VenueBridge venue(VenueBridge::standalone());
    auto viewer = venue.open_viewer();
    auto token = venue.viewer_token();

    auto same = venue.choose(venue_row);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(json::parse(same.body).at("selected"), json::value(venue_row.c_str()));

    auto other = venue.choose(other_row);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, "Restart the desktop application to change networks");

    venue.expect_unchanged(venue_address, token, 1);
}

TEST(SelectNetwork, AnAddressThatCannotBeListenedOnChangesNothing) {
    VenueBridge venue(VenueBridge::desktop());
    venue.select(venue_row);
    auto operator_window = venue.open_operator();
    auto viewer = venue.open_viewer();
    auto token = venue.viewer_token();
    venue.listener_fails(ListenerLog::Failure::cannot_listen, ListenerLog::Failure::none);

    auto answer = venue.choose(other_row);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Cannot open the selected network; check its connection");
    EXPECT_EQ(venue.listener_calls(), (std::vector<std::optional<std::string>>{venue_address, other_address}));
    venue.expect_unchanged(venue_address, token, 2);
    EXPECT_EQ(venue.network().at("session_url"), json::value(venue.session_link(venue_address).c_str()));
}

TEST(SelectNetwork, AnUnexpectedListenerFailureIsAServerErrorAndChangesNothing) {
    VenueBridge venue(VenueBridge::desktop());
    venue.listener_fails(ListenerLog::Failure::unexpected, ListenerLog::Failure::none);
    auto token = venue.viewer_token();
    auto answer = venue.choose(venue_row);
    EXPECT_EQ(answer.status, 500);
    venue.expect_unchanged(std::nullopt, token, 0);
}

TEST(SelectNetwork, ChangingTheNetworkSendsTheViewersAwayAndRenewsTheLink) {
    VenueBridge venue(VenueBridge::desktop());
    venue.select(venue_row);
    auto operator_window = venue.open_operator();
    auto first_viewer = venue.open_viewer();
    auto second_viewer = venue.open_viewer();
    std::string old_session = venue.harness.session_path();
    auto first_close = VenueBridge::close_of(*first_viewer);
    auto second_close = VenueBridge::close_of(*second_viewer);

    auto answer = venue.choose(other_row);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto data = json::parse(answer.body).as_object();
    EXPECT_EQ(data.at("selected"), json::value(other_row.c_str()));
    EXPECT_EQ(data.at("address"), json::value(other_address.c_str()));
    std::string new_link = venue.session_link(other_address);
    EXPECT_EQ(data.at("session_url"), json::value(new_link.c_str()));
    EXPECT_NE(venue.harness.session_path(), old_session);
    EXPECT_EQ(venue.listener_calls(), (std::vector<std::optional<std::string>>{venue_address, other_address}));

    for (auto* close : {&first_close, &second_close}) {
        auto seen = close->get();
        EXPECT_EQ(seen.code, 4001);
        EXPECT_EQ(seen.reason, "Network changed");
    }
    auto hello = venue.next_hello(*operator_window);
    EXPECT_EQ(hello.at("role"), "operator");
    EXPECT_EQ(hello.at("session_url"), json::value(new_link.c_str()));
    EXPECT_TRUE(venue.harness.wait_until([&] { return venue.bridge().peers.size() == 1; }));

    auto old_host = venue.get_addressed_to(venue.with_port(venue_address));
    EXPECT_EQ(old_host.status, 403);
    EXPECT_EQ(old_host.body, "Unknown Host");
    EXPECT_EQ(venue.get_addressed_to(venue.with_port(other_address)).status, 200);
    EXPECT_EQ(venue.get_addressed_to(venue.with_port(other_address), old_session).body, "Session expired");
    EXPECT_EQ(venue.get_addressed_to(venue.with_port(other_address), venue.harness.session_path()).status, 200);
    EXPECT_EQ(venue.get_addressed_to("127.0.0.1:" + std::to_string(venue.port())).status, 200);
    venue.leave(*operator_window);
}

// ---- opening the OS network settings

TEST(OpenSettings, PanelIsCheckedFirstInEitherMode) {
    SettingsLog settings;
    VenueBridge desktop(VenueBridge::desktop(settings.hook()));
    VenueBridge standalone(VenueBridge::standalone());
    VenueBridge desktop_without_hook(VenueBridge::desktop());
    const char* bad_bodies[] = {"",
                                "wifi",
                                R"("wifi")",
                                "{}",
                                R"({"panel": "bluetooth"})",
                                R"({"panel": "WIFI"})",
                                R"({"panel": " wifi"})",
                                R"({"panel": 9})",
                                R"({"panel": null})",
                                R"({"panel": ["wifi"]})"};
    for (auto* venue : {&desktop, &standalone, &desktop_without_hook}) {
        for (const char* body : bad_bodies) {
            auto answer = venue->post("/open-settings", body);
            EXPECT_EQ(answer.status, 400) << body;
            EXPECT_EQ(answer.body, "Unknown settings panel") << body;
        }
    }
    for (auto* venue : {&standalone, &desktop_without_hook}) {
        for (const char* body : {R"({"panel":"wifi"})", R"({"panel":"ethernet"})"}) {
            auto answer = venue->post("/open-settings", body);
            EXPECT_EQ(answer.status, 404) << body;
            EXPECT_EQ(answer.body, "404: Not Found") << body;
        }
    }
    EXPECT_TRUE(settings.seen().empty());
}

TEST(OpenSettings, TheHooksAnswerDecides) {
    SettingsLog settings;
    VenueBridge venue(VenueBridge::desktop(settings.hook()));
    EXPECT_EQ(venue.network().at("open_settings"), true);

    struct Case {
        const char* record;
        int status;
        std::string body;  // empty: the record itself
    } cases[] = {
        {R"({"ok":true,"message":"Ajustes abiertos"})", 200, ""},
        {R"({"ok":false,"message":"No se pudo abrir"})", 503, "Open the PC network settings manually"},
        {R"({"ok":"false","message":"no"})", 200, ""},  // only false itself means failure
        {R"({"message":"sin ok"})", 200, ""},
    };
    for (const auto& c : cases) {
        settings.set_answer(c.record);
        auto answer = venue.post("/open-settings", R"({"panel":"ethernet"})");
        EXPECT_EQ(answer.status, c.status) << c.record;
        EXPECT_EQ(answer.body, c.body.empty() ? std::string(c.record) : c.body) << c.record;
    }
    EXPECT_EQ(settings.seen(), std::vector<std::string>(std::size(cases), "ethernet"));

    settings.set_answer(R"({"ok":true,"message":""})", true);
    EXPECT_EQ(venue.post("/open-settings", R"({"panel":"wifi"})").status, 500);
    EXPECT_EQ(venue.network().at("desktop"), true) << "the bridge keeps serving";
}

}  // namespace
}  // namespace pistavolo::testing
