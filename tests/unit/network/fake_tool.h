#pragma once
// Stands in for run_captured in the adapter kind tests: records the call and answers a fixed result.
#include "network/adapter_kinds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pistavolo::testing {

using network::KindMap;
using network::ToolRunner;
using namespace std::chrono_literals;

struct FakeTool {
    explicit FakeTool(ProcessResult answer) : result(std::move(answer)) {}
    ProcessResult result;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::chrono::milliseconds> limits;
    ToolRunner runner() {
        return [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
            calls.push_back(argv);
            limits.push_back(limit);
            return result;
        };
    }
};

inline ProcessResult success(std::string output) { return {true, false, 0, std::move(output)}; }

struct SystemTool {
    std::string system;
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    std::string output;
    KindMap kinds;
};

inline const SystemTool system_tools[] = {
    {"Linux",
     {"nmcli", "-t", "--escape", "no", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"},
     2s,
     "eth0:ethernet:connected:Wired\n",
     {{"eth0", "ethernet"}}},
    {"Windows",
     {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
      "Get-NetAdapter | Select-Object Name,NdisPhysicalMedium,Virtual | ConvertTo-Json -Compress"},
     3s,
     R"({"Name":"Ethernet","NdisPhysicalMedium":14,"Virtual":false})",
     {{"Ethernet", "ethernet"}}},
    {"Darwin", {"networksetup", "-listallhardwareports"}, 2s, "Hardware Port: Wi-Fi\nDevice: en0\n", {{"en0", "wifi"}}},
};

// Each system's tool answering each labelled result, where "@" in the output stands for the tool's usual output:
// every one must give an empty map.
template <std::size_t count>
void expect_empty_maps(const std::pair<std::string, ProcessResult> (&failures)[count]) {
    for (const auto& tool : system_tools) {
        for (const auto& [label, result] : failures) {
            SCOPED_TRACE(tool.system + ": " + label);
            ProcessResult printed = result;
            // The tool's usual output, spoilt only by the failure under test.
            const auto at = printed.output.find('@');
            if (at != std::string::npos) printed.output.replace(at, 1, tool.output);
            FakeTool fake(printed);
            EXPECT_EQ(network::adapter_kinds(tool.system, fake.runner()), KindMap{});
        }
    }
}

}  // namespace pistavolo::testing
