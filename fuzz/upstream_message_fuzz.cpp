// A text message from the Station's upstream WebSocket. The bridge parses it, takes an object holding
// "command_ack" as an acknowledgement, and merges an object whose "time" is a 32-bit integer into its
// snapshot. That classification lives inside the bridge's upstream worker; this target drives the parts it is
// made of: the parse, the integer check on "time" and "command_ack", the merge and the text kept with it, and
// the shortcut for a text written as the bridge writes it, which must leave what the parse and merge leave.
#include "fuzz_check.h"
#include "json_checks.h"

#include "server/browser_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace json = boost::json;
using namespace pistavolo;

namespace {

const json::object earlier_snapshot{{"command_protocol", 1}, {"control_role", "operator"}, {"time", 0}, {"kept", true}};

// A text the shortcut takes is valid, and its members, whether kept as text or taken from the parse, merge into exactly
// the text and object that the whole text's parse merges into.
void require_written_text_merges_as_parsed(std::string_view text) {
    WrittenObject split;
    if (!split_written_object(text, split)) return;
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    FUZZ_REQUIRE(!error && value.is_object());
    FUZZ_REQUIRE(split.members.size() == value.get_object().size());
    for (const auto& member : split.members) {
        // A value kept as text is written as the writer writes it, and a parsed one only when it could not be.
        if (member.value.empty()) continue;
        std::string written;
        append_browser_json({{"v", value.get_object().at(member.key)}}, written);
        FUZZ_REQUIRE(written == "{\"v\":" + std::string(member.value) + "}");
    }

    SerializedObject by_text, by_value;
    by_text.assign(earlier_snapshot);
    by_value.assign(earlier_snapshot);
    by_text.merge_written(split);
    by_value.merge(std::move(value.get_object()));
    std::string text_kept, value_kept;
    by_text.append_json(text_kept);
    by_value.append_json(value_kept);
    FUZZ_REQUIRE(text_kept == value_kept);
    FUZZ_REQUIRE(fuzz::same_after_round_trip(by_text.object(), by_value.object()));
    // The bounds on the snapshot read these, whichever way a state was merged.
    FUZZ_REQUIRE(by_text.size() == by_value.size() && by_text.size() == by_text.object().size());
    FUZZ_REQUIRE(by_text.json_size() == text_kept.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    require_written_text_merges_as_parsed(fuzz::as_text(data, size));
    boost::system::error_code error;
    json::value value = json::parse(fuzz::as_text(data, size), error);
    if (error || !value.is_object()) return 0;
    json::object& message = value.get_object();

    if (const auto* ack = message.if_contains("command_ack")) {
        fuzz::require_integer_ranges_agree(*ack);
        // The acknowledgement goes back to the operator whole, as "station_ack".
        fuzz::require_browser_message_is_json({{"type", "ack"}, {"id", 1}, {"station_ack", message}});
        return 0;
    }
    const auto* time = message.if_contains("time");
    if (!time) return 0;
    fuzz::require_integer_ranges_agree(*time);

    // A state message replaces the members it names and keeps the others.
    SerializedObject snapshot;
    snapshot.assign(earlier_snapshot);
    const json::object sent = message;
    snapshot.merge(std::move(message));
    for (const auto& member : sent) {
        FUZZ_REQUIRE(fuzz::same_after_round_trip(snapshot.object().at(member.key()), member.value()));
    }
    if (!sent.contains("kept")) FUZZ_REQUIRE(snapshot.object().at("kept") == true);
    fuzz::require_browser_message_is_json({{"type", "state"}, {"link", "connected"}, {"state", snapshot.object()}});

    // The text kept member by member is the whole object's text, and Boost.JSON's own wherever every number is
    // finite.
    std::string kept_text;
    snapshot.append_json(kept_text);
    std::string whole_text;
    append_browser_json(snapshot.object(), whole_text);
    FUZZ_REQUIRE(kept_text == whole_text);
    if (!fuzz::holds_non_finite(snapshot.object())) FUZZ_REQUIRE(kept_text == json::serialize(snapshot.object()));
    return 0;
}
