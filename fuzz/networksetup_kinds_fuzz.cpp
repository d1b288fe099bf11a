// networksetup -listallhardwareports (macOS): "Hardware Port:" and "Device:" lines.
#include "tool_output.h"

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto kinds = fuzz::read_tool_output("Darwin", network::parse_networksetup_kinds, fuzz::as_text(data, size),
                                              {"wifi", "ethernet", "unknown"});
    for (const auto& [name, kind] : kinds) FUZZ_REQUIRE(name.find_first_of("\r\n") == std::string::npos);
    return 0;
}
