#pragma once
// The little WebSocket framing the bridge does beside Beast: a text frame built once and written as it is to every
// client, and a count of the whole messages among the bytes read from the Station, which tells whether the next
// message has already arrived.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pistavolo {

// `text` as one unmasked WebSocket text frame, the form in which a server sends it.
std::string websocket_text_frame(std::string_view text);

// Room for the longest header. A text written after that much room becomes its frame in place: the header goes
// at the end of the room and what is left of the room in front is dropped. Returns the header's length.
inline constexpr std::size_t frame_header_room = 10;
std::size_t frame_in_place(std::string& room_then_text);

// Follows the frames in a WebSocket byte stream as it is read and counts the data messages that have arrived
// whole (their final frame complete); control frames do not count.
class MessageCounter {
public:
    void received(const unsigned char* bytes, std::size_t size);
    std::uint64_t whole_messages() const { return whole_messages_; }

private:
    unsigned char head_[14] = {};  // the header of the frame under way, as far as it has come
    std::size_t head_size_ = 0;
    std::uint64_t payload_left_ = 0;
    bool in_payload_ = false;
    bool completes_message_ = false;  // the frame under way is the final frame of a data message
    std::uint64_t whole_messages_ = 0;
};

}  // namespace pistavolo
