#include "desktop/single_instance.h"

#include "common/token.h"

#include <gtest/gtest.h>

namespace pistavolo {
namespace {

TEST(StateFile, ExactBytes) {
    const std::string token = random_token();
    EXPECT_EQ(format_state_file(48123, token), "{\"port\": 48123, \"token\": \"" + token + "\"}");
    EXPECT_EQ(format_state_file(1, "t"), "{\"port\": 1, \"token\": \"t\"}");
}

TEST(StateFile, ReadsBackWhatIsWritten) {
    const std::string token = random_token();
    auto reading = parse_state_file(format_state_file(65535, token));
    ASSERT_TRUE(std::holds_alternative<StateFileContent>(reading));
    EXPECT_EQ(std::get<StateFileContent>(reading).port, 65535);
    EXPECT_EQ(std::get<StateFileContent>(reading).token, token);
}

enum class Outcome { content, bad_port, retry };

Outcome outcome(const StateFileReading& reading) {
    if (std::holds_alternative<StateFileContent>(reading)) return Outcome::content;
    if (std::holds_alternative<StateFileBadPort>(reading)) return Outcome::bad_port;
    return Outcome::retry;
}

TEST(StateFile, SortsEveryShapeIntoUsableUnusableOrIncomplete) {
    const struct {
        const char* text;
        Outcome expected;
    } cases[] = {
        {R"({"port": 8123, "token": "abc"})", Outcome::content},
        {R"({"token": "abc", "port": 8123})", Outcome::content},
        {R"( {"port":1,"token":"abc"} )", Outcome::content},
        {R"({"port": 65535, "token": "abc"})", Outcome::content},
        {R"({"port": "8123", "token": "abc"})", Outcome::bad_port},
        {R"({"port": 8123.0, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 8.123e3, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 1e3, "token": "abc"})", Outcome::bad_port},
        {R"({"port": true, "token": "abc"})", Outcome::bad_port},
        {R"({"port": false, "token": "abc"})", Outcome::bad_port},
        {R"({"port": null, "token": "abc"})", Outcome::bad_port},
        {R"({"port": [8123], "token": "abc"})", Outcome::bad_port},
        {R"({"port": 0, "token": "abc"})", Outcome::bad_port},
        {R"({"port": -1, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 65536, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 70000, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 18446744073709551615, "token": "abc"})", Outcome::bad_port},
        {R"({"port": 70000})", Outcome::bad_port},  // the port is judged before the token is looked for
        {R"({"port": 8123})", Outcome::retry},
        {R"({"token": "abc"})", Outcome::retry},
        {R"({"port": 8123, "token": 5})", Outcome::retry},
        {R"({"port": 81)", Outcome::retry},  // half written
        {"", Outcome::retry},
        {"[8123]", Outcome::retry},
        {"not json", Outcome::retry},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_state_file(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace pistavolo
