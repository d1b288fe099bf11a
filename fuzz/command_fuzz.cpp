// The operator's command envelope {"id": N, "command": {...}} as it arrives on the WebSocket, and the frame a
// valid command becomes on its way to the Station.
#include "fuzz_check.h"
#include "json_checks.h"

#include "server/command.h"

#include <boost/json/parse.hpp>

#include <algorithm>

namespace json = boost::json;
using namespace pistavolo;

namespace {

// The frame is one JSON object: "command_id" first, then the command's members in their order.
void require_frame_carries(std::uint64_t command_id, const json::object& command) {
    const std::string frame = command_frame(command_id, command);
    boost::system::error_code error;
    const json::value parsed = json::parse(frame, error);
    FUZZ_REQUIRE(!error && parsed.is_object());
    const json::object& members = parsed.get_object();
    FUZZ_REQUIRE(members.size() == command.size() + 1);
    FUZZ_REQUIRE(members.begin()->key() == "command_id");
    FUZZ_REQUIRE(members.begin()->value().to_number<std::uint64_t>(error) == command_id && !error);
    FUZZ_REQUIRE(std::equal(command.begin(), command.end(), members.begin() + 1, members.end(),
                            [](const auto& a, const auto& b) {
                                return a.key() == b.key() && fuzz::same_after_round_trip(a.value(), b.value());
                            }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code error;
    const json::value message = json::parse(fuzz::as_text(data, size), error);
    if (error) return 0;

    json::value id = nullptr;
    json::value order = nullptr;
    if (const auto* envelope = message.if_object()) {
        if (const auto* found = envelope->if_contains("id")) id = *found;
        if (const auto* found = envelope->if_contains("command")) order = *found;
    }
    fuzz::require_integer_ranges_agree(id);
    // A refusal echoes the id, whatever it was.
    fuzz::require_browser_message_is_json({{"type", "rejected"}, {"id", id}, {"error", "refused"}});

    const bool valid = validate_command(order);
    const auto* command = order.if_object();
    FUZZ_REQUIRE(!valid || (command && !command->empty()));
    if (!command) return 0;
    for (const auto& member : *command) fuzz::require_integer_ranges_agree(member.value());

    // Validity does not depend on the order of the members.
    json::object reversed;
    for (auto member = command->rbegin(); member != command->rend(); ++member) {
        reversed.emplace(member->key(), member->value());
    }
    FUZZ_REQUIRE(validate_command(reversed) == valid);

    // Only valid commands are framed, and their keys never clash with "command_id".
    if (valid) require_frame_carries(4294967295u, *command);
    return 0;
}
