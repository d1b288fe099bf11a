#include "network/discovery.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace pistavolo::network;

AddressEntry v4(std::string address, std::optional<std::string> netmask = "255.255.255.0") {
    return {true, std::move(address), std::move(netmask)};
}

// One interface, up unless told otherwise, with an optional kind map entry.
struct Interface {
    Interface(std::string name, std::vector<AddressEntry> entries, std::optional<bool> up = true,
              std::optional<std::string> kind = std::nullopt)
        : name(std::move(name)), entries(std::move(entries)), up(up), kind(std::move(kind)) {}
    std::string name;
    std::vector<AddressEntry> entries;
    std::optional<bool> up;  // nothing: no status entry at all
    std::optional<std::string> kind;
};

DiscoverInputs inputs_of(const std::vector<Interface>& interfaces) {
    DiscoverInputs inputs{AddressMap{}, StatsMap{}, KindMap{}};
    for (const auto& interface : interfaces) {
        inputs.addresses->emplace_back(interface.name, interface.entries);
        if (interface.up) (*inputs.stats)[interface.name] = *interface.up;
        if (interface.kind) (*inputs.kinds)[interface.name] = *interface.kind;
    }
    return inputs;
}

struct Expected {
    std::string address;
    std::string kind;
    bool station_network;
};

struct Case {
    std::string label;
    Interface interface;
    std::vector<Expected> rows;
    std::string station = "192.168.4.1";
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.label; }

const Case cases[] = {
    // Status
    {"down", {"eth0", {v4("10.0.0.20")}, false}, {}},
    {"no_status_entry", {"eth0", {v4("10.0.0.20")}, std::nullopt}, {}},
    {"up", {"eth0", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", false}}},
    // Excluded names go by the start of the lower-cased name only
    {"docker_upper_case", {"Docker0", {v4("172.17.0.1")}}, {}},
    {"hyper_v_switch", {"vEthernet (Default Switch)", {v4("172.20.0.1")}}, {}},
    {"loopback", {"lo", {v4("127.0.0.1", "255.0.0.0"), v4("10.0.0.20")}}, {}},
    {"any_name_starting_lo", {"LocalNet", {v4("10.0.0.20")}}, {}},
    {"lo_later_in_name", {"eth-lo", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", false}}},
    {"docker_later_in_name", {"my-docker", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", false}}},
    // Kinds from the map: only wifi, ethernet and unknown stay
    {"virtual", {"Ethernet 3", {v4("10.0.0.20")}, true, "virtual"}, {}},
    {"linux_bridge_type", {"cni0", {v4("10.0.0.20")}, true, "bridge"}, {}},
    {"linux_loopback_type", {"eth0", {v4("10.0.0.20")}, true, "loopback"}, {}},
    {"map_ethernet", {"eth0", {v4("10.0.0.20")}, true, "ethernet"}, {{"10.0.0.20", "ethernet", false}}},
    {"map_wifi", {"en1", {v4("10.0.0.20")}, true, "wifi"}, {{"10.0.0.20", "wifi", false}}},
    {"map_unknown", {"en7", {v4("10.0.0.20")}, true, "unknown"}, {{"10.0.0.20", "unknown", false}}},
    {"map_beats_name_rule", {"wlan0", {v4("10.0.0.20")}, true, "ethernet"}, {{"10.0.0.20", "ethernet", false}}},
    // Kinds from the name when the map has no entry
    {"name_WLAN", {"WLAN", {v4("10.0.0.20")}}, {{"10.0.0.20", "wifi", false}}},
    {"name_Wi_Fi", {"Wi-Fi 2", {v4("10.0.0.20")}}, {{"10.0.0.20", "wifi", false}}},
    {"name_WiFi", {"wIfI", {v4("10.0.0.20")}}, {{"10.0.0.20", "wifi", false}}},
    {"name_wlp", {"wlp3s0", {v4("10.0.0.20")}}, {{"10.0.0.20", "wifi", false}}},
    {"name_Wi_space_Fi", {"Wi Fi", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", false}}},
    {"name_Ethernet", {"Ethernet", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", false}}},
    // Addresses
    {"ipv6", {"eth0", {{false, "fd00::1", "ffff:ffff:ffff:ffff::"}}}, {}},
    {"no_netmask", {"eth0", {v4("10.0.0.20", std::nullopt)}}, {}},
    {"empty_netmask", {"eth0", {v4("10.0.0.20", "")}}, {}},
    {"public", {"eth0", {v4("8.8.8.8")}}, {}},
    {"link_local", {"eth0", {v4("169.254.10.1", "255.255.0.0")}}, {}},
    {"shared_range", {"eth0", {v4("100.64.0.1", "255.192.0.0")}}, {}},
    {"loopback_address", {"eth0", {v4("127.0.0.1", "255.0.0.0")}}, {}},
    {"range_172_16_12", {"eth0", {v4("172.31.255.254", "255.240.0.0"), v4("172.32.0.1")}},
     {{"172.31.255.254", "unknown", false}}},
    {"two_addresses", {"eth0", {v4("10.0.1.20"), {false, "fe80::1", "ffff:ffff:ffff:ffff::"}, v4("10.0.0.20")}},
     {{"10.0.0.20", "unknown", false}, {"10.0.1.20", "unknown", false}}},
    // Station networks
    {"station_in_network", {"eth0", {v4("10.0.0.20")}}, {{"10.0.0.20", "unknown", true}}, "10.0.0.5"},
    {"station_in_next_network", {"eth0", {v4("10.0.1.20")}}, {{"10.0.1.20", "unknown", false}}, "10.0.0.5"},
    {"default_station_network_24", {"eth0", {v4("192.168.4.77")}}, {{"192.168.4.77", "unknown", true}}, "10.0.0.5"},
    {"default_station_network_16", {"eth0", {v4("192.168.77.3", "255.255.0.0")}},
     {{"192.168.77.3", "unknown", true}}, "10.0.0.5"},
    {"next_to_default_station", {"eth0", {v4("192.168.5.1")}}, {{"192.168.5.1", "unknown", false}}},
    {"station_in_no_network", {"eth0", {v4("10.0.0.20"), v4("192.168.4.9")}},
     {{"10.0.0.20", "unknown", false}, {"192.168.4.9", "unknown", true}}, "127.0.0.1"},
    {"ipv6_station", {"eth0", {v4("10.0.0.20"), v4("192.168.4.9")}},
     {{"10.0.0.20", "unknown", false}, {"192.168.4.9", "unknown", true}}, "::1"},
    {"whole_10_network", {"eth0", {v4("10.200.0.1", "255.0.0.0")}}, {{"10.200.0.1", "unknown", true}}, "10.0.0.5"},
    {"host_route", {"eth0", {v4("10.0.0.5", "255.255.255.255")}}, {{"10.0.0.5", "unknown", true}}, "10.0.0.5"},
};

class DiscoverCase : public ::testing::TestWithParam<Case> {};

TEST_P(DiscoverCase, GivesTheExpectedRows) {
    const auto& test = GetParam();
    const auto rows = discover(test.station, inputs_of({test.interface}));
    ASSERT_EQ(rows.size(), test.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(rows[i].name, test.interface.name);
        EXPECT_EQ(rows[i].id, test.interface.name + "|" + test.rows[i].address);
        EXPECT_EQ(rows[i].address, test.rows[i].address);
        EXPECT_EQ(rows[i].kind, test.rows[i].kind);
        EXPECT_EQ(rows[i].station_network, test.rows[i].station_network);
        EXPECT_EQ(rows[i].eligible, !test.rows[i].station_network);
    }
}

INSTANTIATE_TEST_SUITE_P(Discover, DiscoverCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.label; });

TEST(Discover, ExcludesEveryListedPrefixInAnyCase) {
    for (const std::string name : {"lo0", "docker0", "BR-1a2b", "virbr0", "veth12ab", "tailscale0", "tun0", "TAP1",
                                   "utun3", "vmnet8", "VBoxNet0", "vEthernet (WSL)", "Hyper-V Switch",
                                   "Hamachi", "ZeroTier One"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(discover("192.168.4.1", inputs_of({{name, {v4("10.0.0.20")}, true, "ethernet"}})).empty());
    }
}

TEST(Discover, SortsEthernetFirstThenByNameAndAddressByCodePoint) {
    const auto rows = discover("192.168.4.1", inputs_of({
                                                  {"wlan0", {v4("10.1.0.9")}},
                                                  {"eth1", {v4("192.168.1.9"), v4("192.168.1.10")}, true, "ethernet"},
                                                  {"Zeta", {v4("10.2.0.1")}},
                                                  {"Eth0", {v4("10.3.0.1")}, true, "ethernet"},
                                                  {"alpha", {v4("10.4.0.1")}, true, "unknown"},
                                                  {"Wi-Fi", {v4("10.5.0.1")}},
                                                  {"\xc3\x89thernet", {v4("10.6.0.1")}, true, "ethernet"},
                                              }));
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "Eth0|10.3.0.1",
                       "eth1|192.168.1.10",
                       "eth1|192.168.1.9",
                       "\xc3\x89thernet|10.6.0.1",  // U+00C9 after every ASCII letter
                       "Wi-Fi|10.5.0.1",
                       "Zeta|10.2.0.1",
                       "alpha|10.4.0.1",
                       "wlan0|10.1.0.9",
                   }));
}

TEST(Discover, EmptyInputsGiveNoRows) {
    EXPECT_TRUE(discover("192.168.4.1", DiscoverInputs{AddressMap{}, StatsMap{}, KindMap{}}).empty());
}

TEST(Discover, RejectsAStationAddressThatIsNoIpAddress) {
    for (const char* station : {"", "station.local", "192.168.4", "192.168.4.1 ", "192.168.004.1", "[::1]"}) {
        SCOPED_TRACE(station);
        EXPECT_THROW(discover(station, DiscoverInputs{AddressMap{}, StatsMap{}, KindMap{}}), std::invalid_argument);
    }
}

TEST(Discover, RejectsMalformedEnumeratedAddresses) {
    EXPECT_THROW(discover("192.168.4.1", inputs_of({{"eth0", {v4("10.0.0.256")}}})), std::invalid_argument);
    EXPECT_THROW(discover("192.168.4.1", inputs_of({{"eth0", {v4("10.0.0.1", "255.0.255.0")}}})),
                 std::invalid_argument);
    EXPECT_THROW(discover("192.168.4.1", inputs_of({{"eth0", {v4("10.0.0.1", "24")}}})), std::invalid_argument);
}

TEST(PrivateIpv4, AnswersForEveryKindOfAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.0", true},          {"10.255.255.255", true},  {"172.16.0.0", true},   {"172.31.255.255", true},
        {"192.168.0.0", true},       {"192.168.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
        {"172.15.255.255", false},   {"172.32.0.0", false},     {"192.167.255.255", false}, {"192.169.0.0", false},
        {"127.0.0.1", false},        {"169.254.1.1", false},    {"100.64.0.1", false},  {"8.8.8.8", false},
        {"0.0.0.0", false},          {"255.255.255.255", false}, {"fd00::1", false},    {"::ffff:10.0.0.1", false},
        {"::1", false},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(private_ipv4(address), expected);
    }
}

TEST(PrivateIpv4, RaisesForTextThatIsNoIpAddress) {
    for (const char* text : {"", "localhost", "10.0.0", "10.0.0.1/8", "10.0.0.01", " 10.0.0.1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(private_ipv4(text), std::invalid_argument);
    }
}

TEST(InterfaceRowJson, HasExactlyTheSixKeysInOrder) {
    const InterfaceRow row{"Wi-Fi|192.168.4.2", "Wi-Fi", "192.168.4.2", "wifi", true, false};
    EXPECT_EQ(boost::json::serialize(to_json(row)),
              R"({"id":"Wi-Fi|192.168.4.2","name":"Wi-Fi","address":"192.168.4.2","kind":"wifi",)"
              R"("station_network":true,"eligible":false})");
}

}  // namespace
