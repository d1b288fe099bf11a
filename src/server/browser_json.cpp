#include "server/browser_json.h"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace pistavolo {

namespace json = boost::json;

namespace {

// Which characters a JSON string escapes, as Boost.JSON's serializer writes them: 'u' for \u00XX, another letter
// for its short escape, the character itself for '"' and '\\', zero for none.
constexpr std::array<char, 256> string_escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

void write_string(std::string_view text, std::string& out) {
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char escape = string_escapes[static_cast<unsigned char>(text[i])];
        if (!escape) continue;
        out.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        out += '\\';
        if (escape == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            out += "u00";
            out += hex[static_cast<unsigned char>(text[i]) >> 4];
            out += hex[static_cast<unsigned char>(text[i]) & 15];
        } else {
            out += escape;
        }
    }
    out.append(text, plain_from);
    out += '"';
}

template <class Integer>
void write_integer(Integer number, std::string& out) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void write_object(const json::object& object, std::string& out);

// Boost.JSON reads a number beyond a double's range, such as 1e400 from the Station, as infinity, and a zero
// with a huge exponent, such as 0e400, as NaN; its serializer would write them back as "Infinity" and "NaN",
// which no browser's JSON reader takes. Written as 1e999 and 0.0 they stay JSON with the values that were sent.
// Finite doubles are written by Boost.JSON itself, everything else the way it writes it.
void write_value(const json::value& value, std::string& out) {
    switch (value.kind()) {
    case json::kind::null:
        out += "null";
        break;
    case json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        break;
    case json::kind::int64:
        write_integer(value.get_int64(), out);
        break;
    case json::kind::uint64:
        write_integer(value.get_uint64(), out);
        break;
    case json::kind::double_:
        if (std::isfinite(value.get_double())) {
            json::serializer writer;
            writer.reset(&value);
            char piece[64];
            while (!writer.done()) out.append(writer.read(piece));
        } else {
            out += std::isnan(value.get_double()) ? "0.0" : value.get_double() > 0 ? "1e999" : "-1e999";
        }
        break;
    case json::kind::string:
        write_string(value.get_string(), out);
        break;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first) out += ',';
            first = false;
            write_value(element, out);
        }
        out += ']';
        break;
    }
    case json::kind::object:
        write_object(value.get_object(), out);
        break;
    }
}

void write_member(const json::key_value_pair& member, std::string& out) {
    write_string(member.key(), out);
    out += ':';
    write_value(member.value(), out);
}

void write_object(const json::object& object, std::string& out) {
    out += '{';
    for (const auto& member : object) {
        if (&member != object.begin()) out += ',';
        write_member(member, out);
    }
    out += '}';
}

}  // namespace

void append_browser_json(const json::object& object, std::string& out) {
    write_object(object, out);
}

// ---- SerializedObject

void SerializedObject::assign(json::object object) {
    object_ = std::move(object);
    members_.assign(object_.size(), MemberText());
    text_size_ = 0;
    for (std::size_t index = 0; index < object_.size(); ++index) refresh_text(index);
}

void SerializedObject::merge(json::object&& members) {
    for (auto& member : members) set(member.key(), std::move(member.value()));
}

void SerializedObject::set(std::string_view key, json::value value) {
    const auto [where, added] = object_.insert_or_assign(key, std::move(value));
    const auto index = static_cast<std::size_t>(where - object_.begin());
    // A new member goes at the end of the object, so its text does too.
    if (added) members_.resize(object_.size());
    refresh_text(index);
}

void SerializedObject::clear() {
    object_.clear();
    members_.clear();
    text_size_ = 0;
}

void SerializedObject::append_json(std::string& out) const {
    // Sized once and copied into: this runs for every status sent.
    const auto start = out.size();
    out.resize(start + json_size());
    char* at = out.data() + start;
    *at++ = '{';
    for (std::size_t index = 0; index < members_.size(); ++index) {
        if (index > 0) *at++ = ',';
        at = std::copy(members_[index].text.begin(), members_[index].text.end(), at);
    }
    *at = '}';
}

// A member keeps its place and its key: only the value is written again.
void SerializedObject::refresh_text(std::size_t index) {
    const auto& member = object_.begin()[index];
    auto& kept = members_[index];
    text_size_ -= kept.text.size();
    if (kept.value_at == 0) {
        write_string(member.key(), kept.text);
        kept.text += ':';
        kept.value_at = kept.text.size();
    } else {
        kept.text.resize(kept.value_at);
    }
    write_value(member.value(), kept.text);
    text_size_ += kept.text.size();
}

}  // namespace pistavolo
