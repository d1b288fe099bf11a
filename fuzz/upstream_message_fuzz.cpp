// A text message from the Station's upstream WebSocket. The bridge parses it, takes an object holding
// "command_ack" as an acknowledgement, and merges an object whose "time" is a 32-bit integer into its
// snapshot. That classification lives inside the bridge's upstream worker; this target drives the parts it is
// made of: the parse, the integer check on "time" and "command_ack", and the merge.
#include "fuzz_check.h"
#include "json_checks.h"

#include <boost/json/parse.hpp>

namespace json = boost::json;
using namespace pistavolo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    json::object snapshot{{"command_protocol", 1}, {"control_role", "operator"}, {"time", 0}, {"kept", true}};
    const json::object sent = message;
    for (auto& member : message) snapshot[member.key()] = std::move(member.value());
    for (const auto& member : sent) {
        FUZZ_REQUIRE(fuzz::same_after_round_trip(snapshot.at(member.key()), member.value()));
    }
    if (!sent.contains("kept")) FUZZ_REQUIRE(snapshot.at("kept") == true);
    fuzz::require_browser_message_is_json({{"type", "state"}, {"link", "connected"}, {"state", snapshot}});
    return 0;
}
