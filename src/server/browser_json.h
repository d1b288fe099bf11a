#pragma once
// JSON text for browsers, and an object that keeps its members' text so that only what changed is written again.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pistavolo {

// Appends `object` as JSON that every browser reads: numbers beyond a double's range stay numbers.
void append_browser_json(const boost::json::object& object, std::string& out);

// One member of an object's JSON text: its key, and its value as append_browser_json writes it.
struct WrittenMember {
    std::string_view key;    // between the quotes
    std::string_view value;  // empty when the value was written another way: `parsed` holds it then
};

// The members of an object's JSON text. Views into the text, or into `compacted` for values written with white space
// between their tokens.
struct WrittenObject {
    std::vector<WrittenMember> members;
    std::string compacted;
    boost::json::value parsed;  // the whole text's parse, null when every value is kept as text
};

// Splits the JSON text of an object into its members so that each value's text can be kept as append_browser_json
// would write the value that Boost.JSON reads from it. White space between tokens is dropped. When a value is written
// any other way (escapes or characters beyond printable ASCII in its strings, fractions, exponents, integers of more
// than 18 digits, -0, a key twice in one of its objects), the whole text is parsed and that value is taken from
// `parsed`.
// False for any other text, valid or not: keys with escapes or beyond printable ASCII, a key twice, more than 64
// members, more than 16 levels (the object the first), more than 64 keys in the objects open at once, invalid JSON.
// That text needs Boost.JSON's parser.
bool split_written_object(std::string_view text, WrittenObject& object);

// A JSON object and the browser JSON text of each of its members. Replacing a member rewrites only that member's
// text; the whole object's text is the members' texts joined, the same as append_browser_json(object()).
class SerializedObject {
public:
    // Values merged as written text are read when the object is next asked for.
    const boost::json::object& object() const {
        if (unread_values_) read_values();
        return object_;
    }
    bool empty() const { return object_.empty(); }
    std::size_t size() const { return members_.size(); }

    // Replaces every member.
    void assign(boost::json::object object);
    // Each member of `members` replaces the member of that name where it stands, or is added at the end.
    void merge(boost::json::object&& members);
    // The same for members split from a written text: their value texts are kept as they stand, the parsed values
    // taken.
    void merge_written(WrittenObject& members);
    void set(std::string_view key, boost::json::value value);
    void clear();

    void append_json(std::string& out) const;
    // The length of what append_json appends.
    std::size_t json_size() const { return text_size_ + (members_.empty() ? 0 : members_.size() - 1) + 2; }

private:
    void refresh_text(std::size_t index);
    void read_values() const;

    mutable boost::json::object object_;
    struct MemberText {
        std::string text;           // `"key":value`
        std::size_t value_at = 0;   // where the value begins; 0 before the key is written
        bool value_unread = false;  // the object's value is still to be read from the text
    };
    mutable std::vector<MemberText> members_;  // in the object's order
    std::size_t text_size_ = 0;                // of all member texts together
    mutable bool unread_values_ = false;
};

}  // namespace pistavolo
