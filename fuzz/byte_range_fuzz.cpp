// The Range header of a request for a page asset.
#include "fuzz_check.h"

#include "server/byte_range.h"

#include <string>

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = fuzz::as_text(data, size);
    for (const std::size_t file_size : {std::size_t{0}, std::size_t{1}, std::size_t{4154}}) {
        const auto range = parse_byte_range(value, file_size);
        if (!range) continue;
        // Always a non-empty part of the file; written back as FIRST-LAST it reads the same.
        FUZZ_REQUIRE(range->first <= range->last && range->last < file_size);
        const auto again = parse_byte_range(
            "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last), file_size);
        FUZZ_REQUIRE(again && again->first == range->first && again->last == range->last);
    }
    return 0;
}
