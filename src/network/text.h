#pragma once
// Name and tool-output matching is ASCII-only: every prefix and keyword compared is ASCII.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace pistavolo::network {

inline std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return lower;
}

}  // namespace pistavolo::network
