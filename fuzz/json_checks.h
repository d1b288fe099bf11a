#pragma once
// Checks on JSON values shared by the targets that read JSON.
#include "fuzz_check.h"

#include "server/command.h"
#include "server/peer.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace pistavolo::fuzz {

// Equality after a trip through text. Boost.JSON's default number reading is not correctly rounded, so a
// double written and read back may move by an ulp or so: such doubles count as the same. It also reads a
// zero with a huge exponent (0e400) as NaN, which the browser messages write as the zero it is.
inline bool same_after_round_trip(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = std::isnan(a.get_double()) ? 0.0 : a.get_double();
        const double y = std::isnan(b.get_double()) ? 0.0 : b.get_double();
        return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.is_array() && b.is_array()) {
        const auto& p = a.get_array();
        const auto& q = b.get_array();
        return std::equal(p.begin(), p.end(), q.begin(), q.end(), same_after_round_trip);
    }
    if (a.is_object() && b.is_object()) {
        const auto& p = a.get_object();
        const auto& q = b.get_object();
        return std::equal(p.begin(), p.end(), q.begin(), q.end(), [](const auto& m, const auto& n) {
            return m.key() == n.key() && same_after_round_trip(m.value(), n.value());
        });
    }
    return a == b;
}

// Whether a number in `value` is beyond a double's range (read as infinity) or NaN.
inline bool holds_non_finite(const boost::json::value& value) {
    if (value.is_double()) return !std::isfinite(value.get_double());
    if (const auto* array = value.if_array()) return std::any_of(array->begin(), array->end(), [](const auto& v) {
        return holds_non_finite(v);
    });
    if (const auto* object = value.if_object()) {
        return std::any_of(object->begin(), object->end(), [](const auto& m) { return holds_non_finite(m.value()); });
    }
    return false;
}

// A message to the browsers is JSON that reads back as what was sent.
inline void require_browser_message_is_json(const boost::json::object& message) {
    boost::system::error_code error;
    const boost::json::value sent = boost::json::parse(OutgoingMessage::from(message).text(), error);
    FUZZ_REQUIRE(!error && same_after_round_trip(sent, message));
}

// A second opinion on "a JSON integer within a range", from Boost.JSON's own checked conversion, to hold
// is_json_integer_in against.
inline bool integer_in_by_conversion(const boost::json::value& value, std::int64_t lo, std::int64_t hi) {
    // Numbers written with a fraction or an exponent are doubles even when whole, and never count.
    if (!value.is_int64() && !value.is_uint64()) return false;
    boost::system::error_code error;
    const auto number = value.to_number<std::int64_t>(error);
    return !error && number >= lo && number <= hi;  // above int64 is above every hi
}

// Every range the bridge asks about: command ids, the Station's time, and the command values.
inline constexpr std::array<std::pair<std::int64_t, std::int64_t>, 5> checked_ranges{{
    {1, 4294967295LL},
    {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
    {0, 255},
    {-1, 1},
    {0, 1},
}};

inline void require_integer_ranges_agree(const boost::json::value& value) {
    for (const auto& [lo, hi] : checked_ranges) {
        FUZZ_REQUIRE(is_json_integer_in(value, lo, hi) == integer_in_by_conversion(value, lo, hi));
    }
}

}  // namespace pistavolo::fuzz
