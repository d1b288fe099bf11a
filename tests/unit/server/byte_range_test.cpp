#include "server/byte_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pistavolo {
namespace {

TEST(ByteRange, ReadsOneRangeOfAFileAndLeavesEverythingElseToTheWholeFile) {
    struct Case {
        std::string header;
        std::optional<std::pair<std::size_t, std::size_t>> range;  // first, last of a 100-byte file
    } cases[] = {
        {"bytes=0-1", std::pair{0, 1}},  // what Safari asks first of a video
        {"bytes=0-", std::pair{0, 99}},
        {"bytes=10-19", std::pair{10, 19}},
        {"bytes=99-99", std::pair{99, 99}},
        {"bytes=50-1000", std::pair{50, 99}},  // a last byte past the end stops at the end
        {"bytes=-10", std::pair{90, 99}},
        {"bytes=-100", std::pair{0, 99}},
        {"bytes=-500", std::pair{0, 99}},
        {"bytes=100-", std::nullopt},  // starts past the end
        {"bytes=100-200", std::nullopt},
        {"bytes=20-10", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},  // several ranges: the whole file instead
        {"bytes=a-b", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes= 1-2", std::nullopt},
        {"bytes=1", std::nullopt},
        {"items=0-1", std::nullopt},
        {"Bytes=0-1", std::nullopt},
        {"", std::nullopt},
        {"bytes=0-99999999999999999999999", std::nullopt},  // too large to read
    };
    for (const auto& c : cases) {
        const auto range = parse_byte_range(c.header, 100);
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.header;
        if (range) {
            EXPECT_EQ(range->first, c.range->first) << c.header;
            EXPECT_EQ(range->last, c.range->second) << c.header;
        }
    }
    EXPECT_FALSE(parse_byte_range("bytes=0-", 0)) << "an empty file has no range";
}

}  // namespace
}  // namespace pistavolo
