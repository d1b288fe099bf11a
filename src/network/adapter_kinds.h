#pragma once
// The kind of each network adapter, as the OS's own tool reports it.
#include "common/process.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pistavolo::network {

// Adapter name (exact, case-sensitive) to "wifi", "ethernet", "virtual", "unknown" or, from nmcli, any other
// device type as printed.
using KindMap = std::map<std::string, std::string>;

// Readers of each tool's output. They never fail: malformed output ends the reading, and the map holds what
// was read before it.
KindMap parse_nmcli_kinds(std::string_view output);
KindMap parse_powershell_kinds(std::string_view output);
KindMap parse_networksetup_kinds(std::string_view output);

// Runs one program with a time limit; run_captured outside tests.
using ToolRunner =
    std::function<ProcessResult(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

// The kind map for the running OS. Blocks for up to 2 seconds (3 on Windows) and never fails: a tool that
// is missing, slow, unsuccessful or prints something unreadable gives an empty map.
KindMap adapter_kinds();
// The same for the OS named `system` ("Linux", "Windows", "Darwin"; any other gets an empty map), with the
// tool started through `run`.
KindMap adapter_kinds(std::string_view system, const ToolRunner& run);

}  // namespace pistavolo::network
