#include "server/command.h"

#include <boost/json.hpp>

#include <array>
#include <string_view>

namespace pistavolo {

namespace {

enum class Group { preparation, penalties, games };

struct CommandKey {
    std::string_view name;
    Group group;
    bool flag;  // the value must be exactly true; otherwise an integer from lo to hi
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

constexpr std::array<CommandKey, 12> command_keys{{
    {"reset", Group::preparation, true},
    {"countdown", Group::preparation, true},
    {"coursewalk", Group::preparation, true},
    {"fault_delta", Group::penalties, false, -1, 1},
    {"refusal_delta", Group::penalties, false, -1, 1},
    {"faults", Group::penalties, false, 0, 255},
    {"refusals", Group::penalties, false, 0, 255},
    {"elimination", Group::penalties, false, 0, 1},
    {"p1_enable", Group::games, false, 0, 1},
    {"p2_enable", Group::games, false, 0, 1},
    {"p1_time", Group::games, false, 0, 255},
    {"p2_time", Group::games, false, 0, 255},
}};

const CommandKey* find_key(std::string_view name) {
    for (const auto& key : command_keys) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

bool allowed_value(const CommandKey& key, const boost::json::value& value) {
    if (key.flag) return value.is_bool() && value.get_bool();
    // Deltas are -1 or 1, never 0.
    if (key.lo == -1 && value.is_int64() && value.get_int64() == 0) return false;
    return is_json_integer_in(value, key.lo, key.hi);
}

}  // namespace

bool is_json_integer_in(const boost::json::value& value, std::int64_t lo, std::int64_t hi) {
    if (value.is_int64()) return value.get_int64() >= lo && value.get_int64() <= hi;
    if (value.is_uint64()) return hi >= 0 && value.get_uint64() <= static_cast<std::uint64_t>(hi) &&
                                  (lo <= 0 || value.get_uint64() >= static_cast<std::uint64_t>(lo));
    return false;
}

bool validate_command(const boost::json::value& value) {
    const auto* command = value.if_object();
    if (!command || command->empty()) return false;
    int groups = 0;
    bool penalties = false;
    bool games = false;
    for (const auto& member : *command) {
        const CommandKey* key = find_key(member.key());
        if (!key || !allowed_value(*key, member.value())) return false;
        switch (key->group) {
            case Group::preparation: ++groups; break;
            case Group::penalties: penalties = true; break;
            case Group::games: games = true; break;
        }
    }
    groups += penalties + games;
    if (groups != 1) return false;
    return !(command->contains("faults") && command->contains("fault_delta")) &&
           !(command->contains("refusals") && command->contains("refusal_delta"));
}

std::string command_frame(std::uint64_t command_id, const boost::json::object& command) {
    std::string frame = "{\"command_id\": " + std::to_string(command_id);
    for (const auto& member : command) {
        frame += ", ";
        frame += boost::json::serialize(boost::json::string_view(member.key()));
        frame += ": ";
        frame += boost::json::serialize(member.value());
    }
    frame += '}';
    return frame;
}

}  // namespace pistavolo
