#include "server/byte_range.h"

#include <charconv>

namespace pistavolo {

namespace {

// A decimal number of one or more digits and nothing else; nothing when empty, not digits, or too large.
std::optional<std::size_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view value, std::size_t size) {
    constexpr std::string_view unit = "bytes=";
    if (size == 0 || value.substr(0, unit.size()) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first_text = value.substr(0, dash);
    const std::string_view last_text = value.substr(dash + 1);
    if (first_text.empty()) {
        // The last SUFFIX bytes.
        const auto suffix = decimal(last_text);
        if (!suffix || *suffix == 0) return std::nullopt;
        return ByteRange{*suffix >= size ? 0 : size - *suffix, size - 1};
    }
    const auto first = decimal(first_text);
    if (!first || *first >= size) return std::nullopt;
    if (last_text.empty()) return ByteRange{*first, size - 1};
    const auto last = decimal(last_text);
    if (!last || *last < *first) return std::nullopt;
    return ByteRange{*first, *last >= size ? size - 1 : *last};
}

}  // namespace pistavolo
