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

// A JSON object and the browser JSON text of each of its members. Replacing a member rewrites only that member's
// text; the whole object's text is the members' texts joined, the same as append_browser_json(object()).
class SerializedObject {
public:
    const boost::json::object& object() const { return object_; }
    bool empty() const { return object_.empty(); }

    // Replaces every member.
    void assign(boost::json::object object);
    // Each member of `members` replaces the member of that name where it stands, or is added at the end.
    void merge(boost::json::object&& members);
    void set(std::string_view key, boost::json::value value);
    void clear();

    void append_json(std::string& out) const;
    // The length of what append_json appends.
    std::size_t json_size() const { return text_size_ + (members_.empty() ? 0 : members_.size() - 1) + 2; }

private:
    void refresh_text(std::size_t index);

    boost::json::object object_;
    struct MemberText {
        std::string text;          // `"key":value`
        std::size_t value_at = 0;  // where the value begins; 0 before the key is written
    };
    std::vector<MemberText> members_;  // in the object's order
    std::size_t text_size_ = 0;        // of all member texts together
};

}  // namespace pistavolo
