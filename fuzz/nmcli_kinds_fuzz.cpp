// nmcli's terse device list (Linux): DEVICE:TYPE:STATE:CONNECTION, one device a line.
#include "tool_output.h"

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto kinds = fuzz::read_tool_output("Linux", network::parse_nmcli_kinds, fuzz::as_text(data, size), {});
    for (const auto& [name, kind] : kinds) {
        // The device name is the first field and the type the second: neither holds a separator.
        FUZZ_REQUIRE(name.find_first_of(":\r\n") == std::string::npos);
        FUZZ_REQUIRE(kind.find_first_of(":\r\n") == std::string::npos);
    }
    return 0;
}
