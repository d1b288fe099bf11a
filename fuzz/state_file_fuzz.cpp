// instance.json as a later start reads it: written by another process, possibly half written or left over.
#include "fuzz_check.h"

#include "desktop/single_instance.h"

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reading = parse_state_file(fuzz::as_text(data, size));
    const auto* content = std::get_if<StateFileContent>(&reading);
    if (!content) return 0;
    FUZZ_REQUIRE(content->port >= 1);
    // What the running instance would write for the same port and token reads back the same.
    constexpr std::string_view base64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (content->token.find_first_not_of(base64url) != std::string::npos) return 0;
    const auto again = parse_state_file(format_state_file(content->port, content->token));
    const auto* read_back = std::get_if<StateFileContent>(&again);
    FUZZ_REQUIRE(read_back && read_back->port == content->port && read_back->token == content->token);
    return 0;
}
