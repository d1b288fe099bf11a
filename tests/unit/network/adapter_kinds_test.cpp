#include "network/adapter_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/network/fake_tool.h"

namespace {

using namespace pistavolo::network;
using namespace pistavolo::testing;
using pistavolo::ProcessResult;
using namespace std::chrono_literals;

// Recorded from `nmcli -t --escape no -f DEVICE,TYPE,STATE,CONNECTION device status`.
constexpr std::string_view nmcli_output =
    "wlp2s0:wifi:connected:Pistavolo: Pista 1\n"
    "enp0s31f6:ethernet:connected:Wired connection 1\n"
    "docker0:bridge:connected (externally):docker0\n"
    "virbr0:bridge:connected (externally):virbr0\n"
    "p2p-dev-wlp2s0:wifi-p2p:disconnected:\n"
    "lo:loopback:connected (externally):lo\n"
    "tailscale0:tun:unmanaged:\n";

TEST(ParseNmcli, MapsEachDeviceToItsTypeAsPrinted) {
    EXPECT_EQ(parse_nmcli_kinds(nmcli_output), (KindMap{
                                                   {"wlp2s0", "wifi"},
                                                   {"enp0s31f6", "ethernet"},
                                                   {"docker0", "bridge"},
                                                   {"virbr0", "bridge"},
                                                   {"p2p-dev-wlp2s0", "wifi-p2p"},
                                                   {"lo", "loopback"},
                                                   {"tailscale0", "tun"},
                                               }));
}

TEST(ParseNmcli, ReadsLinesOfEveryShape) {
    const std::pair<std::string_view, KindMap> cases[] = {
        {"", {}},
        {"eth0:ethernet", {{"eth0", "ethernet"}}},
        {"eth0:ethernet:connected:Cafe: Guest: 2\n", {{"eth0", "ethernet"}}},
        {"eth0::unmanaged:\n", {{"eth0", ""}}},
        {"eth0:ethernet:connected:\r\nwlan0:wifi:connected:\r\n", {{"eth0", "ethernet"}, {"wlan0", "wifi"}}},
        {"eth0:ethernet:x:\neth0:wifi:x:\n", {{"eth0", "wifi"}}},  // the later line wins
        {"Eth0:ethernet:x:\neth0:wifi:x:\n", {{"Eth0", "ethernet"}, {"eth0", "wifi"}}},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_nmcli_kinds(output), expected);
    }
}

TEST(ParseNmcli, ALineWithoutColonEndsTheReading) {
    EXPECT_EQ(parse_nmcli_kinds("eth0:ethernet:x:\nWarning: nothing\nno colon here\nwlan0:wifi:x:\n"),
              (KindMap{{"eth0", "ethernet"}, {"Warning", " nothing"}}));
    EXPECT_EQ(parse_nmcli_kinds("eth0:ethernet:x:\n\nwlan0:wifi:x:\n"), (KindMap{{"eth0", "ethernet"}}));
    EXPECT_EQ(parse_nmcli_kinds("garbage\neth0:ethernet:x:\n"), KindMap{});
}

// Recorded from `Get-NetAdapter | Select-Object Name,NdisPhysicalMedium,Virtual | ConvertTo-Json -Compress`.
constexpr std::string_view powershell_output =
    R"([{"Name":"Wi-Fi","NdisPhysicalMedium":9,"Virtual":false},)"
    R"({"Name":"Ethernet","NdisPhysicalMedium":14,"Virtual":false},)"
    R"json({"Name":"vEthernet (Default Switch)","NdisPhysicalMedium":14,"Virtual":true},)json"
    R"({"Name":"Conexi\u00f3n de red Bluetooth","NdisPhysicalMedium":10,"Virtual":false}])"
    "\r\n";

TEST(ParsePowershell, MapsEachAdapterByMediumAndVirtualFlag) {
    EXPECT_EQ(parse_powershell_kinds(powershell_output), (KindMap{
                                                             {"Wi-Fi", "wifi"},
                                                             {"Ethernet", "ethernet"},
                                                             {"vEthernet (Default Switch)", "virtual"},
                                                             {"Conexi\xc3\xb3n de red Bluetooth", "unknown"},
                                                         }));
}

TEST(ParsePowershell, DecidesTheKindOfOneAdapter) {
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({"Name":"A","NdisPhysicalMedium":9,"Virtual":true})", "virtual"},
        {R"({"Name":"A","Virtual":true})", "virtual"},
        {R"({"Name":"A","NdisPhysicalMedium":9})", "wifi"},
        {R"({"Name":"A","NdisPhysicalMedium":9.0,"Virtual":false})", "wifi"},
        {R"({"Name":"A","NdisPhysicalMedium":14,"Virtual":null})", "ethernet"},
        {R"({"Name":"A","NdisPhysicalMedium":14,"Virtual":"true"})", "ethernet"},
        {R"({"Name":"A","NdisPhysicalMedium":0,"Virtual":false})", "unknown"},
        {R"({"Name":"A","NdisPhysicalMedium":null,"Virtual":false})", "unknown"},
        {R"({"Name":"A","NdisPhysicalMedium":"9","Virtual":false})", "unknown"},
        {R"({"Name":"A"})", "unknown"},
    };
    for (const auto& [output, kind] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_powershell_kinds(output), (KindMap{{"A", kind}}));
    }
}

TEST(ParsePowershell, FailuresKeepWhatWasReadBefore) {
    const std::pair<std::string_view, KindMap> cases[] = {
        {"", {}},
        {"   \r\n", {}},
        {"Get-NetAdapter : not recognized", {}},
        {R"([{"Name":"A","NdisPhysicalMedium":9})", {}},  // cut short
        {R"(42)", {}},
        {R"("Wi-Fi")", {}},
        {R"([])", {}},
        {R"([{"Name":"A","NdisPhysicalMedium":9},{"NdisPhysicalMedium":14},{"Name":"C"}])", {{"A", "wifi"}}},
        {R"([{"Name":"A","NdisPhysicalMedium":9},"B",{"Name":"C"}])", {{"A", "wifi"}}},
        {R"([{"Name":"A","NdisPhysicalMedium":9},{"Name":7},{"Name":"C"}])", {{"A", "wifi"}, {"C", "unknown"}}},
        {R"([{"Name":"A","NdisPhysicalMedium":9},{"Name":"A","NdisPhysicalMedium":14}])", {{"A", "ethernet"}}},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_powershell_kinds(output), expected);
    }
}

// Recorded from `networksetup -listallhardwareports`.
constexpr std::string_view networksetup_output =
    "\n"
    "Hardware Port: Ethernet\n"
    "Device: en0\n"
    "Ethernet Address: 3c:07:54:00:00:01\n"
    "\n"
    "Hardware Port: Wi-Fi\n"
    "Device: en1\n"
    "Ethernet Address: 3c:07:54:00:00:02\n"
    "\n"
    "Hardware Port: Thunderbolt Ethernet Slot 1\n"
    "Device: en5\n"
    "Ethernet Address: 3c:07:54:00:00:03\n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n"
    "Ethernet Address: N/A\n"
    "\n"
    "Hardware Port: USB 10/100/1000 LAN\n"
    "Device: en7\n"
    "Ethernet Address: 3c:07:54:00:00:04\n"
    "\n"
    "VLAN Configurations\n"
    "===================\n";

TEST(ParseNetworksetup, MapsEachDeviceToTheKindOfItsPort) {
    EXPECT_EQ(parse_networksetup_kinds(networksetup_output), (KindMap{
                                                                 {"en0", "ethernet"},
                                                                 {"en1", "wifi"},
                                                                 {"en5", "ethernet"},
                                                                 {"bridge0", "unknown"},
                                                                 {"en7", "unknown"},
                                                             }));
}

TEST(ParseNetworksetup, ReadsLinesOfEveryShape) {
    const std::pair<std::string_view, KindMap> cases[] = {
        {"", {}},
        {"Device: en9\n", {{"en9", "unknown"}}},  // before any port
        {"Hardware Port: AirPort\nDevice: en1\n", {{"en1", "wifi"}}},
        {"Hardware Port: WI-FI\nDevice:\ten1 \r\n", {{"en1", "wifi"}}},
        {"Hardware Port: Wi-Fi\nDevice: en1\nHardware Port: Modem\nDevice: modem0\n",
         {{"en1", "wifi"}, {"modem0", "unknown"}}},
        {"Hardware Port: Wi-Fi\ndevice: en1\n Device: en2\nHardware port: Ethernet\nDevice: en3\n",
         {{"en3", "wifi"}}},  // prefixes are case-sensitive and at the very start
        {"Hardware Port: Ethernet\nDevice: en0: x\n", {{"en0: x", "ethernet"}}},
        {"Hardware Port: Ethernet\nDevice: en0\nDevice: en0\rHardware Port: Wi-Fi\rDevice: en0\r",
         {{"en0", "wifi"}}},
        {"Hardware Port: Ethernet\nDevice:\n", {{"", "ethernet"}}},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_networksetup_kinds(output), expected);
    }
}

TEST(AdapterKinds, RunsEachSystemsToolWithItsArgumentsAndLimit) {
    for (const auto& tool : system_tools) {
        SCOPED_TRACE(tool.system);
        FakeTool fake(success(tool.output));
        EXPECT_EQ(adapter_kinds(tool.system, fake.runner()), tool.kinds);
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0], tool.argv);
        EXPECT_EQ(fake.limits[0], tool.limit);
    }
}

TEST(AdapterKinds, EveryFailedRunGivesAnEmptyMap) {
    const std::pair<std::string, ProcessResult> failures[] = {
        {"not started", {false, false, -1, ""}},
        {"timed out", {true, true, -1, "@"}},
        {"non-zero exit", {true, false, 1, "@"}},
        {"output overflow", {true, false, -1, "@", true}},
    };
    expect_empty_maps(failures);
}

TEST(AdapterKinds, OtherSystemsGetAnEmptyMapWithoutATool) {
    for (const char* system : {"FreeBSD", "linux", "Windows_NT", "Darwin ", ""}) {
        SCOPED_TRACE(system);
        FakeTool fake(success("eth0:ethernet:x:\n"));
        EXPECT_EQ(adapter_kinds(system, fake.runner()), KindMap{});
        EXPECT_TRUE(fake.calls.empty());
    }
}

}  // namespace
