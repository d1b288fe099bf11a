#pragma once
// The OS tools' output, handed to the reader as the tool would print it.
#include "fuzz_check.h"

#include "network/adapter_kinds.h"

#include <algorithm>
#include <initializer_list>

namespace pistavolo::fuzz {

// Reads `output` as the tool of `system` printed it, successfully, and checks what every reader promises:
// the same map as the parser alone, or an empty one for output that is not text; every kind one of `kinds`.
inline network::KindMap read_tool_output(std::string_view system, network::KindMap (*parse)(std::string_view),
                                         std::string_view output, std::initializer_list<std::string_view> kinds) {
    const auto printed = [&](const std::vector<std::string>&, std::chrono::milliseconds) {
        ProcessResult result;
        result.started = true;
        result.exit_status = 0;
        result.output = std::string(output);
        return result;
    };
    const auto from_tool = network::adapter_kinds(system, printed);
    const auto parsed = parse(output);
    FUZZ_REQUIRE(from_tool.empty() || from_tool == parsed);
    for (const auto& [name, kind] : parsed) {
        FUZZ_REQUIRE(kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), kind) != kinds.end());
    }
    return parsed;
}

}  // namespace pistavolo::fuzz
