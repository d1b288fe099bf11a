#include "server/browser_json.h"

#include <boost/json/parse.hpp>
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

// Reads the text that split_written_object takes; any other text ends the reading with false. A member's value is
// read strictly as the writer writes it; where it is written another way the reading goes on loosely, only to find
// where the value ends, and Boost.JSON parses that part.
class WrittenTextReader {
public:
    WrittenTextReader(std::string_view text, WrittenObject& out)
        : at_(text.data()), end_(text.data() + text.size()), out_(out) {
        out_.members.clear();
        // Never more than the text: views into it stay valid.
        out_.compacted.resize(text.size());
        compacted_at_ = out_.compacted.data();
        if (!out_.parsed.is_null()) out_.parsed = nullptr;
    }

    bool top_object() {
        auto& members = out_.members;
        const std::string_view text(at_, static_cast<std::size_t>(end_ - at_));
        bool any_irregular = false;
        space();
        if (!take('{')) return false;
        space();
        if (!take('}')) {
            do {
                space();
                std::string_view key;
                irregular_ = false;
                if (!string(key) || irregular_ || members.size() == max_members) return false;
                for (const auto& earlier : members) {
                    if (earlier.key == key) return false;
                }
                space();
                if (!take(':')) return false;
                space();
                spaced_ = irregular_ = false;
                const char* value_start = at_;
                if (!value(1)) return false;
                const std::string_view value_text(value_start, static_cast<std::size_t>(at_ - value_start));
                auto& member = members.emplace_back();
                member.key = key;
                if (!irregular_) member.value = spaced_ ? compact(value_text) : value_text;
                any_irregular = any_irregular || irregular_;
                space();
            } while (take(','));
            if (!take('}')) return false;
        }
        space();
        return at_ == end_ && (!any_irregular || parse_irregular(text));
    }

private:
    static constexpr int max_depth = 16;
    static constexpr std::size_t max_members = 64;
    static constexpr std::size_t max_inner_keys = 64;  // of the inner objects open at once

    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // Values written otherwise are taken from the whole text's parse: Boost.JSON may read a number differently when
    // it is parsed alone, where the text ends right after it.
    bool parse_irregular(std::string_view text) {
        boost::system::error_code error;
        out_.parsed = json::parse(text, error);
        return !error && out_.parsed.is_object() && out_.parsed.get_object().size() == out_.members.size();
    }

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
            spaced_ = true;
        }
    }

    // A value read strictly, without its white space: its strings hold no escapes, so every quote opens or closes
    // one.
    std::string_view compact(std::string_view value) {
        char* const start = compacted_at_;
        bool in_string = false;
        for (const char c : value) {
            in_string = in_string != (c == '"');
            *compacted_at_ = c;
            compacted_at_ += in_string || (c != ' ' && c != '\n' && c != '\r' && c != '\t');
        }
        return std::string_view(start, static_cast<std::size_t>(compacted_at_ - start));
    }

    bool take_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // The writer leaves printable ASCII but the quote and the backslash as it is; anything else is irregular.
    bool string(std::string_view& content) {
        if (!take('"')) return false;
        const char* start = at_;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c > 0x7e || c == '\\') irregular_ = true;
            if (c == '\\' && ++at_ == end_) return false;
            ++at_;
        }
        content = std::string_view(start, static_cast<std::size_t>(at_ - start));
        return take('"');
    }

    // Digits as the writer writes an int64: no leading zero, no -0, too few to come near the limits. Any other
    // number is irregular.
    bool number() {
        const char* start = at_;
        take('-');
        const char* digits = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const auto count = at_ - digits;
        if (count > 0 && count <= 18 && (digits[0] != '0' || (count == 1 && digits == start)) &&
            (at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E'))) {
            return true;
        }
        irregular_ = true;
        at_ = start;
        while (at_ != end_ && std::string_view("0123456789+-.eE").find(*at_) != std::string_view::npos) ++at_;
        return at_ != start;
    }

    // Notes the key of the inner object whose keys begin at `keys_from`; a key seen there already is irregular.
    bool new_inner_key(std::string_view key, std::size_t keys_from) {
        if (inner_key_count_ == max_inner_keys) return false;
        for (std::size_t index = keys_from; index < inner_key_count_; ++index) {
            if (std::string_view(inner_keys_[index].data, inner_keys_[index].size) == key) irregular_ = true;
        }
        inner_keys_[inner_key_count_++] = {key.data(), key.size()};
        return true;
    }

    bool value(int depth) {
        if (at_ == end_) return false;
        switch (*at_) {
        case '"': {
            std::string_view ignored;
            return string(ignored);
        }
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case 't':
            return take_word("true");
        case 'f':
            return take_word("false");
        case 'n':
            return take_word("null");
        default:
            return number();
        }
    }

    bool object(int depth) {
        if (depth > max_depth || !take('{')) return false;
        space();
        if (take('}')) return true;
        const auto keys_from = inner_key_count_;
        do {
            space();
            std::string_view key;
            if (!string(key) || !new_inner_key(key, keys_from)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(depth)) return false;
            space();
        } while (take(','));
        inner_key_count_ = keys_from;
        return take('}');
    }

    bool array(int depth) {
        if (depth > max_depth || !take('[')) return false;
        space();
        if (take(']')) return true;
        do {
            space();
            if (!value(depth)) return false;
            space();
        } while (take(','));
        return take(']');
    }

    const char* at_;
    const char* end_;
    WrittenObject& out_;
    char* compacted_at_;  // where `compacted` is written next
    bool spaced_ = false;     // white space within the value being read
    bool irregular_ = false;  // the value being read is written otherwise than the writer writes it
    struct Key {
        const char* data;
        std::size_t size;
    };
    Key inner_keys_[max_inner_keys];  // outermost first; left unset beyond the count
    std::size_t inner_key_count_ = 0;
};

}  // namespace

void append_browser_json(const json::object& object, std::string& out) {
    write_object(object, out);
}

bool split_written_object(std::string_view text, WrittenObject& object) {
    return WrittenTextReader(text, object).top_object();
}

// ---- SerializedObject

void SerializedObject::assign(json::object object) {
    object_ = std::move(object);
    members_.assign(object_.size(), MemberText());
    text_size_ = 0;
    unread_values_ = false;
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

void SerializedObject::merge_written(WrittenObject& written) {
    for (std::size_t index = 0; index < written.members.size(); ++index) {
        const auto& member = written.members[index];
        // A written key has no escapes, so a kept key is the same key exactly when its text is `"key":`.
        auto kept = std::find_if(members_.begin(), members_.end(), [&](const MemberText& candidate) {
            return candidate.value_at == member.key.size() + 3 &&
                   candidate.text.compare(1, member.key.size(), member.key) == 0;
        });
        if (kept == members_.end()) {
            object_.emplace(member.key, nullptr);
            kept = members_.emplace(members_.end());
            write_string(member.key, kept->text);
            kept->text += ':';
            kept->value_at = kept->text.size();
            text_size_ += kept->value_at;
        }
        text_size_ -= kept->text.size();
        kept->text.resize(kept->value_at);
        if (member.value.empty()) {
            auto& parsed = written.parsed.get_object().begin()[index].value();
            write_value(parsed, kept->text);
            object_.begin()[kept - members_.begin()].value() = std::move(parsed);
            kept->value_unread = false;
        } else {
            kept->text += member.value;
            kept->value_unread = true;
            unread_values_ = true;
        }
        text_size_ += kept->text.size();
    }
}

void SerializedObject::read_values() const {
    for (std::size_t index = 0; index < members_.size(); ++index) {
        auto& kept = members_[index];
        if (!kept.value_unread) continue;
        object_.begin()[index].value() = json::parse(std::string_view(kept.text).substr(kept.value_at));
        kept.value_unread = false;
    }
    unread_values_ = false;
}

void SerializedObject::clear() {
    object_.clear();
    members_.clear();
    text_size_ = 0;
    unread_values_ = false;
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
    kept.value_unread = false;
    write_value(member.value(), kept.text);
    text_size_ += kept.text.size();
}

}  // namespace pistavolo
