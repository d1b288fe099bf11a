// The framing done beside Beast: the text frame written straight to clients, and the count of whole messages
// that tells the upstream loop whether the Station's next message has already arrived.
#include "server/websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pistavolo {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(WebSocketTextFrame, HeaderCarriesTheLengthInTheShortestForm) {
    const struct {
        std::size_t size;
        std::string header;
    } cases[] = {
        {0, bytes({0x81, 0})},
        {125, bytes({0x81, 125})},
        {126, bytes({0x81, 126, 0, 126})},
        {65535, bytes({0x81, 126, 0xff, 0xff})},
        {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        const std::string text(c.size, 'x');
        const auto frame = websocket_text_frame(text);
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
        EXPECT_EQ(frame.substr(c.header.size()), text) << c.size;
    }
}

// A frame as a Station may send it: any opcode, final or not, masked or not.
std::string frame(int opcode, bool final_frame, std::string payload, bool masked = false) {
    std::string out;
    out += static_cast<char>((final_frame ? 0x80 : 0) | opcode);
    const int mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<int>(payload.size()));
    } else {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    if (masked) out += bytes({1, 2, 3, 4});
    return out + payload;
}

struct CountCase {
    const char* why;
    std::string stream;
    std::uint64_t whole_messages;
};

class MessageCounterTest : public ::testing::TestWithParam<CountCase> {};

// Every way the bytes may be cut into reads gives the same count.
TEST_P(MessageCounterTest, CountsWholeDataMessagesHoweverTheBytesArrive) {
    const auto& c = GetParam();
    const auto* data = reinterpret_cast<const unsigned char*>(c.stream.data());
    std::vector<std::size_t> pieces{c.stream.size()};
    for (std::size_t piece = 1; piece <= 40 && piece < c.stream.size(); ++piece) pieces.push_back(piece);
    for (std::size_t piece : pieces) {
        MessageCounter counter;
        for (std::size_t at = 0; at < c.stream.size(); at += piece) {
            counter.received(data + at, std::min(piece, c.stream.size() - at));
        }
        EXPECT_EQ(counter.whole_messages(), c.whole_messages) << c.why << ", reads of " << piece << " bytes";
    }
}

const std::string state = R"({"time":5})";
const std::string large(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, MessageCounterTest,
    ::testing::Values(
        CountCase{"two text messages", frame(0x1, true, state) + frame(0x1, true, state), 2},
        CountCase{"the written frame", websocket_text_frame(state) + websocket_text_frame(large), 2},
        CountCase{"a message still arriving", frame(0x1, true, state) + frame(0x1, true, state).substr(0, 5), 1},
        CountCase{"a header still arriving", frame(0x1, true, large).substr(0, 3), 0},
        CountCase{"empty and binary messages", frame(0x1, true, "") + frame(0x2, true, "ab"), 2},
        CountCase{"a message in three frames", frame(0x1, false, "a") + frame(0x0, false, "b") + frame(0x0, true, "c"),
                  1},
        CountCase{"control frames do not count, also between fragments",
                  frame(0x9, true, "p") + frame(0x1, false, "a") + frame(0xA, true, "") + frame(0x0, true, "b") +
                      frame(0x8, true, bytes({0x03, 0xe8})),
                  1},
        CountCase{"a masked frame", frame(0x1, true, state, true) + frame(0x1, true, large, true), 2},
        CountCase{"a 64-bit length", websocket_text_frame(std::string(70000, 'y')) + frame(0x1, true, state), 2}));

}  // namespace
}  // namespace pistavolo
