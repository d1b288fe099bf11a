#pragma once
// One byte range of a file, as a Range header asks for it. Safari plays a video only from a server that
// answers its range requests with 206 Partial Content.
#include <cstddef>
#include <optional>
#include <string_view>

namespace pistavolo {

struct ByteRange {
    std::size_t first;
    std::size_t last;  // inclusive
};

// The range that a Range header value asks of a file of `size` bytes: "bytes=FIRST-LAST", "bytes=FIRST-" or
// "bytes=-SUFFIX". Nothing for anything else (another unit, several ranges, bad numbers, a range outside the
// file): the whole file is then sent, as a server may always do.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::size_t size);

}  // namespace pistavolo
