// The address parser is ours on every platform, so it must read exactly the plain textual forms.
#include "common/ip.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using pistavolo::parse_ip;

struct Ipv4Case {
    const char* text;
    std::optional<std::uint32_t> value;
};

TEST(ParseIp, Ipv4OnlyInStrictDottedDecimal) {
    const Ipv4Case cases[] = {
        {"0.0.0.0", 0},
        {"127.0.0.1", 0x7f000001},
        {"192.168.4.1", 0xc0a80401},
        {"255.255.255.255", 0xffffffff},
        {"10.0.0.0", 0x0a000000},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},            // Windows' own parser reads this as 1.2.0.3
        {"1.2.3.4.5", std::nullopt},
        {"192.168.001.20", std::nullopt},   // leading zeros, octal elsewhere
        {"01.2.3.4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ip(c.text);
        if (!c.value) {
            EXPECT_TRUE(!parsed || parsed->v6) << c.text;
            EXPECT_FALSE(pistavolo::parse_ipv4(c.text)) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_FALSE(parsed->v6) << c.text;
        EXPECT_EQ(parsed->v4, *c.value) << c.text;
    }
    EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0", 8))) << "embedded NUL";
}

struct Ipv6Case {
    const char* text;
    bool valid;
    std::array<unsigned char, 16> bytes;
};

TEST(ParseIp, Ipv6InRfc4291TextWithoutZoneOrBrackets) {
    using B = std::array<unsigned char, 16>;
    const Ipv6Case cases[] = {
        {"::1", true, B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", true, B{}},
        {"fd00::1", true, B{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1:2:3:4:5:6:7:8", true, B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"FE80::ABCD:1", true, B{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 1}},
        {"1::", true, B{0, 1}},
        {"::ffff:192.168.4.1", true, B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 4, 1}},
        {"1:2:3:4:5:6:1.2.3.4", true, B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7::", true, B{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7:8::", false, {}},
        {"1::2::3", false, {}},
        {"1:::2", false, {}},
        {":1::2", false, {}},
        {"1::2:", false, {}},
        {"12345::1", false, {}},
        {"fe80::1%eth0", false, {}},
        {"[::1]", false, {}},
        {"::ffff:192.168.04.1", false, {}},
        {"1:2:3:4:5:6:7:1.2.3.4", false, {}},
        {"::1.2.3", false, {}},
        {"g::1", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ip(c.text);
        if (!c.valid) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_TRUE(parsed->v6) << c.text;
        EXPECT_EQ(B(std::to_array(parsed->bytes6)), c.bytes) << c.text;
    }
}

TEST(ParseIp, LoopbackAndPrivateRanges) {
    EXPECT_TRUE(pistavolo::is_loopback(*parse_ip("127.255.0.9")));
    EXPECT_TRUE(pistavolo::is_loopback(*parse_ip("::1")));
    EXPECT_FALSE(pistavolo::is_loopback(*parse_ip("::2")));
    EXPECT_FALSE(pistavolo::is_loopback(*parse_ip("128.0.0.1")));
    for (const char* inside : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.0"}) {
        EXPECT_TRUE(pistavolo::is_private_ipv4(*pistavolo::parse_ipv4(inside))) << inside;
    }
    for (const char* outside : {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.169.0.0"}) {
        EXPECT_FALSE(pistavolo::is_private_ipv4(*pistavolo::parse_ipv4(outside))) << outside;
    }
}

}  // namespace
