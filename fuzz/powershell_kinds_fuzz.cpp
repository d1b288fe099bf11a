// Get-NetAdapter's JSON (Windows): one adapter object, or an array of them.
#include "tool_output.h"

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::read_tool_output("Windows", network::parse_powershell_kinds, fuzz::as_text(data, size),
                           {"wifi", "ethernet", "virtual", "unknown"});
    return 0;
}
