#include "server/command.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace {

namespace json = boost::json;
using pistavolo::command_frame;
using pistavolo::is_json_integer_in;
using pistavolo::validate_command;

struct CommandCase {
    const char* text;
    bool valid;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.text;
}

class ValidateCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ValidateCommand, JudgesTheCommand) {
    EXPECT_EQ(validate_command(json::parse(GetParam().text)), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateCommand, ::testing::Values(
    // One preparation key, exactly true.
    CommandCase{R"({"reset": true})", true},
    CommandCase{R"({"countdown": true})", true},
    CommandCase{R"({"coursewalk": true})", true},
    CommandCase{R"({"reset": true, "countdown": true})", false},
    CommandCase{R"({"reset": 1})", false},
    CommandCase{R"({"reset": false})", false},
    CommandCase{R"({"reset": "true"})", false},
    CommandCase{R"({"reset": null})", false},
    // Penalties, together as one group.
    CommandCase{R"({"faults": 3, "refusals": 1, "elimination": 1})", true},
    CommandCase{R"({"fault_delta": -1, "refusal_delta": 1})", true},
    CommandCase{R"({"faults": 0, "refusals": 255, "elimination": 0})", true},
    CommandCase{R"({"faults": 1, "fault_delta": 1})", false},
    CommandCase{R"({"refusals": 1, "refusal_delta": -1})", false},
    CommandCase{R"({"faults": 256})", false},
    CommandCase{R"({"faults": -1})", false},
    CommandCase{R"({"elimination": 2})", false},
    CommandCase{R"({"fault_delta": 0})", false},
    CommandCase{R"({"refusal_delta": 2})", false},
    CommandCase{R"({"faults": 1.0})", false},
    CommandCase{R"({"faults": 1e0})", false},
    CommandCase{R"({"faults": true})", false},
    CommandCase{R"({"faults": "1"})", false},
    CommandCase{R"({"faults": [1]})", false},
    CommandCase{R"({"faults": 18446744073709551615})", false},
    // Games, together as one group.
    CommandCase{R"({"p1_enable": 1, "p1_time": 30})", true},
    CommandCase{R"({"p2_time": 255, "p2_enable": 0, "p1_time": 0, "p1_enable": 1})", true},
    CommandCase{R"({"p1_enable": 2})", false},
    CommandCase{R"({"p2_time": 256})", false},
    CommandCase{R"({"p1_enable": true})", false},
    // Groups never mix.
    CommandCase{R"({"faults": 1, "p1_time": 2})", false},
    CommandCase{R"({"reset": true, "faults": 1})", false},
    CommandCase{R"({"countdown": true, "p1_enable": 1})", false},
    // Anything else.
    CommandCase{R"({})", false},
    CommandCase{R"({"start": true})", false},
    CommandCase{R"({"faults": 1, "note": "x"})", false},
    CommandCase{R"({"Reset": true})", false},
    CommandCase{R"([{"reset": true}])", false},
    CommandCase{R"("reset")", false},
    CommandCase{R"(null)", false},
    CommandCase{R"(1)", false}));

struct IntegerCase {
    const char* text;
    std::int64_t lo;
    std::int64_t hi;
    bool integer_in;
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.text << " in " << c.lo << ".." << c.hi;
}

class JsonIntegerIn : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(JsonIntegerIn, AcceptsOnlyIntegersInRange) {
    const auto& c = GetParam();
    EXPECT_EQ(is_json_integer_in(json::parse(c.text), c.lo, c.hi), c.integer_in) << c.text;
}

constexpr std::int64_t max_id = 4294967295LL;
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(Table, JsonIntegerIn, ::testing::Values(
    // Command ids.
    IntegerCase{"1", 1, max_id, true},
    IntegerCase{"4294967295", 1, max_id, true},
    IntegerCase{"0", 1, max_id, false},
    IntegerCase{"4294967296", 1, max_id, false},
    IntegerCase{"-1", 1, max_id, false},
    IntegerCase{"18446744073709551615", 1, max_id, false},
    IntegerCase{"true", 1, max_id, false},
    IntegerCase{"1.0", 1, max_id, false},
    IntegerCase{"1e0", 1, max_id, false},
    IntegerCase{"\"1\"", 1, max_id, false},
    IntegerCase{"null", 1, max_id, false},
    // A Station's time.
    IntegerCase{"-2147483648", int32_min, int32_max, true},
    IntegerCase{"2147483647", int32_min, int32_max, true},
    IntegerCase{"2147483648", int32_min, int32_max, false},
    IntegerCase{"-2147483649", int32_min, int32_max, false},
    IntegerCase{"5.0", int32_min, int32_max, false},
    IntegerCase{"false", int32_min, int32_max, false}));

TEST(CommandFrame, PutsTheNumberFirstAndKeepsTheOperatorsOrder) {
    struct {
        std::uint64_t id;
        const char* command;
        const char* frame;
    } cases[] = {
        {1, R"({"reset": true})", R"({"command_id": 1, "reset": true})"},
        {2, R"({"refusals":0,"faults":2})", R"({"command_id": 2, "refusals": 0, "faults": 2})"},
        {3, R"({ "p1_time" :  30 ,
                 "p1_enable":1 })", R"({"command_id": 3, "p1_time": 30, "p1_enable": 1})"},
        {4294967296, R"({"fault_delta": -1})", R"({"command_id": 4294967296, "fault_delta": -1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_frame(c.id, json::parse(c.command).as_object()), c.frame);
    }
}

TEST(CommandFrame, WritesNestedValuesCompactly) {
    auto command = json::parse(R"({"a\"b": [1, {"c": null}], "d": "\u00e9"})").as_object();
    EXPECT_EQ(command_frame(9, command), "{\"command_id\": 9, \"a\\\"b\": [1,{\"c\":null}], \"d\": \"\xc3\xa9\"}");
}

}  // namespace
