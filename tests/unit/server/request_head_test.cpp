// The heads the front refuses before the guard: repeated Host, transfer codings, WebSocket openings.
#include "server/request_head.h"

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeadCase {
    const char* name;
    unsigned version;
    Fields fields;
    std::optional<int> refusal;
};

const HeadCase head_cases[] = {
    {"plain_get", 11, {{"Host", "a:1"}}, std::nullopt},
    {"no_host_is_left_to_the_guard", 11, {}, std::nullopt},
    {"two_hosts", 11, {{"Host", "a:1"}, {"Host", "a:1"}}, 400},
    {"two_hosts_any_case", 11, {{"Host", "a:1"}, {"hOST", "b:1"}}, 400},
    {"chunked", 11, {{"Host", "a:1"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
    {"chunked_any_case_and_blanks", 11, {{"Transfer-Encoding", " Chunked\t"}}, std::nullopt},
    {"gzip", 11, {{"Transfer-Encoding", "gzip"}}, 400},
    {"identity", 11, {{"Transfer-Encoding", "identity"}}, 400},
    {"chunked_then_gzip", 11, {{"Transfer-Encoding", "chunked, gzip"}}, 400},
    {"gzip_then_chunked", 11, {{"Transfer-Encoding", "gzip, chunked"}}, 501},
    {"chunked_twice", 11, {{"Transfer-Encoding", "chunked, chunked"}}, 400},
    {"empty_coding", 11, {{"Transfer-Encoding", ""}}, 400},
    {"only_commas", 11, {{"Transfer-Encoding", " , ,"}}, 400},
    {"chunked_with_parameter", 11, {{"Transfer-Encoding", "chunked;x=1"}}, 400},
    {"two_coding_fields", 11, {{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}}, 400},
    {"gzip_with_content_length", 11, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, 400},
    {"chunked_with_content_length", 11, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 400},
    {"coding_on_http_1_0", 10, {{"Transfer-Encoding", "chunked"}}, 400},
    {"content_length_alone", 11, {{"Content-Length", "5"}}, std::nullopt},
};

class HeadRefusal : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadRefusal, RefusesWhatCouldBeReadTwoWays) {
    const auto& c = GetParam();
    EXPECT_EQ(head_refusal(RequestHead{c.version, c.fields}), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, HeadRefusal, ::testing::ValuesIn(head_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketKey, OnlyBase64OfSixteenBytes) {
    struct Case {
        std::string key;
        bool valid;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true},           // RFC 6455's example
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"/+/+/+/+/+/+/+/+/+/+/w==", true},
        {"dGhlIHNhbXBsZSBub25j", false},               // 15 bytes
        {"dGhlIHNhbXBsZSBub25jZQ", false},             // 16 bytes without padding
        {"dGhlIHNhbXBsZSBub25jZWU=", false},           // 17 bytes, also 24 characters
        {"dGhlIHNhbXBsZSBub25jZR==", false},           // stray bits in the last character
        {"dGhlIHNhbXBsZSBub25j!Q==", false},           // outside the alphabet
        {"dGhlIHNhbXBsZSBub25j-Q==", false},           // base64url, not base64
        {"dGhlIHNhbXBsZSBub25jZQ== ", false},
        {"dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(websocket_key_valid(c.key), c.valid) << c.key;
}

TEST(WebSocketOpening, NeedsEveryPartOnce) {
    const Fields good = {{"Host", "a:1"},
                         {"Upgrade", "websocket"},
                         {"Connection", "keep-alive, Upgrade"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                         {"Sec-WebSocket-Version", "13"}};
    EXPECT_TRUE(websocket_opening_valid(RequestHead{11, good}, "GET"));
    EXPECT_FALSE(websocket_opening_valid(RequestHead{11, good}, "POST"));
    EXPECT_FALSE(websocket_opening_valid(RequestHead{10, good}, "GET"));

    struct Change {
        const char* name;
        std::string field;
        std::optional<std::string> value;  // nothing: the field is left out
        bool added = false;                // the field is sent a second time instead
    } changes[] = {
        {"second_key", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==", true},
        {"second_version", "Sec-WebSocket-Version", "13", true},
        {"no_key", "Sec-WebSocket-Key", std::nullopt},
        {"short_key", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"},
        {"version_8", "Sec-WebSocket-Version", "8"},
        {"no_upgrade", "Upgrade", std::nullopt},
        {"upgrade_to_something_else", "Upgrade", "h2c"},
        {"connection_without_upgrade", "Connection", "keep-alive"},
    };
    for (const auto& change : changes) {
        Fields fields;
        for (const auto& field : good) {
            if (field.first != change.field || change.added) fields.push_back(field);
            else if (change.value) fields.emplace_back(field.first, *change.value);
        }
        if (change.added) fields.emplace_back(change.field, *change.value);
        EXPECT_FALSE(websocket_opening_valid(RequestHead{11, fields}, "GET")) << change.name;
    }
}

}  // namespace
}  // namespace pistavolo
