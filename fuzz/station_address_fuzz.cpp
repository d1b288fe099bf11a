// The Station address that the operator types. The first byte chooses whether loopback Stations are
// allowed; the rest is the typed text.
#include "fuzz_check.h"

#include "common/ip.h"
#include "server/station_address.h"
#include "server/station_error.h"

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool allow_loopback = (data[0] & 1) != 0;
    const auto typed = fuzz::as_text(data + 1, size - 1);

    std::string base;
    try {
        base = station_address(typed, allow_loopback);
    } catch (const StationError&) {
        return 0;
    }

    FUZZ_REQUIRE(base.starts_with("http://"));
    // A base address is itself a valid typed address, and it names the same Station.
    FUZZ_REQUIRE(station_address(base, allow_loopback) == base);
    const auto address = parse_ip(station_host(base));
    FUZZ_REQUIRE(address);
    FUZZ_REQUIRE((!address->v6 && is_private_ipv4(address->v4)) || (allow_loopback && is_loopback(*address)));
    FUZZ_REQUIRE(station_port(base) >= 1);
    FUZZ_REQUIRE(station_authority(base) == std::string_view(base).substr(7));
    return 0;
}
