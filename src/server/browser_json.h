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

// One member of an object's JSON text, as it stands there: `"key":value`.
struct WrittenMember {
    std::string_view key;  // between the quotes
    std::string_view text;
    std::size_t value_at = 0;  // where the value begins in `text`
    std::string_view value() const { return text.substr(value_at); }
};

// Splits the JSON text of an object into its members when the text is exactly what append_browser_json writes
// for the object that Boost.JSON reads from it, so that each member's text can be kept as it stands: no spaces,
// strings of printable ASCII without escapes, integers of at most 18 digits and never -0, no fractions or
// exponents, at most 16 levels deep (the object the first), at most 64 members in the object and 64 keys in the
// objects within it that are open at once, and no key twice in one object. False for any other text, valid or
// not: that text needs Boost.JSON's parser. `members` is cleared first.
bool split_written_object(std::string_view text, std::vector<WrittenMember>& members);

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
    // The same for members split from a written text: their texts are kept as they stand.
    void merge_written(const std::vector<WrittenMember>& members);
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
