#pragma once
// Timing commands for the Station: the validity check and the text frame that carries one.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>

namespace pistavolo {

// True for a JSON integer (int64 or uint64, never a boolean or a number parsed as double, such as 1.0 or 1e0)
// from `lo` to `hi`.
bool is_json_integer_in(const boost::json::value& value, std::int64_t lo, std::int64_t hi);

// True when `value` is a valid command object: known keys with allowed values, exactly one group (one
// preparation key, or penalty keys, or game keys), and never a count together with its delta.
bool validate_command(const boost::json::value& value);

// {"command_id": N, "key": value, ...}: the command's keys in their order, ", " between members, ": " after
// each key, values as compact JSON.
std::string command_frame(std::uint64_t command_id, const boost::json::object& command);

}  // namespace pistavolo
