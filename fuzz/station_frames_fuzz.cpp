// The bytes of the Station's WebSocket as the upstream loop counts their whole messages: however the reads cut
// them, the count is the same, and it never goes back.
#include "fuzz_check.h"

#include "server/websocket_frames.h"

#include <algorithm>

using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MessageCounter whole;
    whole.received(data, size);
    // The first byte, if any, picks the size of the reads.
    const std::size_t piece = size > 0 ? std::size_t{data[0]} % 17 + 1 : 1;
    MessageCounter cut;
    std::uint64_t before = 0;
    for (std::size_t at = 0; at < size; at += piece) {
        cut.received(data + at, std::min(piece, size - at));
        FUZZ_REQUIRE(cut.whole_messages() >= before);
        before = cut.whole_messages();
    }
    FUZZ_REQUIRE(cut.whole_messages() == whole.whole_messages());
    // A frame written for the clients holding these bytes counts as one message more.
    const std::string frame = websocket_text_frame(fuzz::as_text(data, size));
    MessageCounter framed;
    framed.received(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
    FUZZ_REQUIRE(framed.whole_messages() == 1);
    return 0;
}
