// The Host header of every request that reaches the bridge.
#include "fuzz_check.h"

#include "common/ip.h"
#include "server/host_header.h"

#include <algorithm>

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = parse_host_header(fuzz::as_text(data, size));
    if (!parsed) return 0;
    FUZZ_REQUIRE(parsed->port <= 65535);
    FUZZ_REQUIRE(std::none_of(parsed->host.begin(), parsed->host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));

    // What was read is written back as a plain authority; reading that gives the same host and port.
    const auto address = parse_ip(parsed->host);
    const bool bracketed = address && address->v6;
    const std::string authority =
        (bracketed ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(parsed->port);
    const auto again = parse_host_header(authority);
    FUZZ_REQUIRE(again && again->host == parsed->host && again->port == parsed->port);
    return 0;
}
