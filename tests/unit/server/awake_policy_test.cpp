// When the bridge keeps the PC awake, as a table of the Station link's lives: how many holds each one takes, and
// whether one is held at its end. The holds here are fakes that count themselves.
#include "server/awake_policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace pistavolo {
namespace {

struct Counts {
    int taken = 0;
    int alive = 0;
};

class CountedHold final : public KeepAwake {
public:
    explicit CountedHold(Counts& counts) : counts_(counts) { ++counts_.alive; }
    ~CountedHold() override { --counts_.alive; }
    State state() const override { return State::held; }

private:
    Counts& counts_;
};

struct Life {
    const char* why;
    std::vector<LinkLife> events;
    int taken;  // holds asked for
    bool held;  // one is held at the end
};

void PrintTo(const Life& c, std::ostream* out) { *out << c.why; }

class AwakePolicyTable : public ::testing::TestWithParam<Life> {};

TEST_P(AwakePolicyTable, TakesAndLetsGoAsTheLinkLives) {
    const auto& c = GetParam();
    Counts counts;
    AwakePolicy policy([&counts] {
        ++counts.taken;
        return std::make_unique<CountedHold>(counts);
    });
    for (auto event : c.events) policy.on(event);
    EXPECT_EQ(counts.taken, c.taken);
    EXPECT_EQ(policy.holding(), c.held);
    EXPECT_EQ(counts.alive, c.held ? 1 : 0) << "a hold that is let go is destroyed at once";
    EXPECT_EQ(policy.state(), c.held ? KeepAwake::State::held : KeepAwake::State::unavailable);
}

using enum LinkLife;

INSTANTIATE_TEST_SUITE_P(
    Table, AwakePolicyTable,
    ::testing::Values(
        Life{"nothing happened", {}, 0, false},
        Life{"logged in", {logged_in}, 1, true},
        Life{"logged in, then out", {logged_in, worker_ended, logged_out}, 1, false},
        Life{"logged out without a login", {logged_out}, 0, false},
        Life{"the worker ended on its own", {logged_in, worker_ended}, 1, false},
        Life{"one hold per login, whatever repeats", {logged_in, logged_in}, 1, true},
        Life{"a new login after the disconnect", {logged_in, worker_ended, logged_out, logged_in}, 2, true},
        Life{"shut down while logged in", {logged_in, shutting_down, worker_ended, logged_out}, 1, false},
        Life{"nothing is taken once the shut-down began", {shutting_down, logged_in}, 0, false},
        Life{"a late login after the shut-down of a linked bridge",
             {logged_in, shutting_down, logged_in}, 1, false}),
    [](const auto& info) {
        std::string name = info.param.why;
        for (auto& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(AwakePolicy, AHoldThatCannotBeTakenNeverFailsTheLogin) {
    int asked = 0;
    AwakePolicy policy([&asked]() -> std::unique_ptr<KeepAwake> {
        ++asked;
        throw std::runtime_error("no power management here");
    });
    EXPECT_NO_THROW(policy.on(LinkLife::logged_in));
    EXPECT_FALSE(policy.holding());
    EXPECT_EQ(policy.state(), KeepAwake::State::unavailable);
    // A later login asks again.
    policy.on(LinkLife::logged_out);
    EXPECT_NO_THROW(policy.on(LinkLife::logged_in));
    EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace pistavolo
