#include "server/websocket_frames.h"

#include <algorithm>

namespace pistavolo {

namespace {

// Writes the header of an unmasked final text frame of `size` bytes to `out`; returns its length.
std::size_t write_text_header(std::uint64_t size, char* out) {
    out[0] = static_cast<char>(0x81);  // final frame, text
    int length_bytes = 0;
    if (size < 126) {
        out[1] = static_cast<char>(size);
    } else if (size <= 0xffff) {
        out[1] = static_cast<char>(126);
        length_bytes = 2;
    } else {
        out[1] = static_cast<char>(127);
        length_bytes = 8;
    }
    for (int i = 0; i < length_bytes; ++i) {
        out[2 + i] = static_cast<char>((size >> (8 * (length_bytes - 1 - i))) & 0xff);
    }
    return 2 + static_cast<std::size_t>(length_bytes);
}

}  // namespace

std::string websocket_text_frame(std::string_view text) {
    std::string frame(frame_header_room, '\0');
    frame.append(text);
    frame_in_place(frame);
    return frame;
}

std::size_t frame_in_place(std::string& room_then_text) {
    char header[frame_header_room];
    const auto length = write_text_header(room_then_text.size() - frame_header_room, header);
    const auto unused = frame_header_room - length;
    std::copy(header, header + length, room_then_text.data() + unused);
    room_then_text.erase(0, unused);
    return length;
}

namespace {

// The header's length once its first two bytes are known: 2, plus the extended length, plus a mask key.
std::size_t header_length(const unsigned char* head) {
    const unsigned length7 = head[1] & 0x7f;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const std::size_t mask = (head[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
}

std::uint64_t payload_length(const unsigned char* head) {
    const unsigned length7 = head[1] & 0x7f;
    if (length7 < 126) return length7;
    const int bytes = length7 == 126 ? 2 : 8;
    std::uint64_t length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | head[2 + i];
    return length;
}

}  // namespace

void MessageCounter::received(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        if (in_payload_) {
            const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            payload_left_ -= taken;
            bytes += taken;
            size -= taken;
        } else {
            head_[head_size_++] = *bytes++;
            --size;
            if (head_size_ < 2 || head_size_ < header_length(head_)) continue;
            const unsigned opcode = head_[0] & 0x0f;
            const bool final_frame = (head_[0] & 0x80) != 0;
            completes_message_ = final_frame && opcode < 0x8;  // continuation, text or binary
            payload_left_ = payload_length(head_);
            head_size_ = 0;
            in_payload_ = true;
        }
        if (in_payload_ && payload_left_ == 0) {
            in_payload_ = false;
            if (completes_message_) ++whole_messages_;
        }
    }
}

}  // namespace pistavolo
