// The firewall in the network data and the management request that asks the OS to let spectators in, over
// real sockets, with a recorded firewall in place of the system's.
#include "venue_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

namespace pistavolo::testing {
namespace {

// A firewall that answers a set verdict and records what it was asked; a granted change makes the venue
// profile allowed, as the system's firewall would after the helper's rule.
struct RecordedFirewall {
    std::mutex mutex;
    std::condition_variable asked;
    bool held = false;  // a change waits, as for the operator at Windows' prompt, until released
    bool abandoned = false;
    std::optional<network::FirewallVerdict> verdict;
    network::FirewallChange outcome = network::FirewallChange::made;
    std::vector<std::string> checked;  // "address:port"
    std::vector<std::string> changes;  // "profile:port"

    network::Firewall seam(bool can_change = true) {
        network::Firewall firewall;
        firewall.check = [this](const std::string& address, unsigned port) {
            std::lock_guard lock(mutex);
            checked.push_back(address + ":" + std::to_string(port));
            return verdict;
        };
        if (can_change) {
            firewall.allow = [this](const std::string& profile, unsigned port) {
                std::unique_lock lock(mutex);
                changes.push_back(profile + ":" + std::to_string(port));
                asked.notify_all();
                asked.wait(lock, [this] { return !held; });
                if (outcome == network::FirewallChange::made && verdict) {
                    verdict = network::FirewallVerdict{verdict->profile, false, "allow_rule", false, false, {}};
                }
                return outcome;
            };
        }
        firewall.abandon = [this] {
            std::lock_guard lock(mutex);
            abandoned = true;
            outcome = network::FirewallChange::unanswered;
            held = false;
            asked.notify_all();
        };
        return firewall;
    }
    void set(std::optional<network::FirewallVerdict> now, network::FirewallChange next = network::FirewallChange::made) {
        std::lock_guard lock(mutex);
        verdict = std::move(now);
        outcome = next;
    }
    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        asked.notify_all();
    }
    bool wait_for_change(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return asked.wait_for(lock, limit, [this] { return !changes.empty(); });
    }
    std::vector<std::string> seen_changes() {
        std::lock_guard lock(mutex);
        return changes;
    }
    std::vector<std::string> seen_checks() {
        std::lock_guard lock(mutex);
        return checked;
    }
};

const network::FirewallVerdict blocked_on_public{"public", true, "block_rule", true, false, {}};

HarnessOptions with_firewall(HarnessOptions options, network::Firewall firewall) {
    options.firewall = std::move(firewall);
    return options;
}

TEST(FirewallMember, NullUntilAVenueAddressIsListenedOnThenTheVerdict) {
    RecordedFirewall firewall;
    firewall.set(blocked_on_public);
    VenueBridge venue(with_firewall(VenueBridge::desktop(), firewall.seam()));
    auto data = venue.network();
    EXPECT_EQ(data.at("firewall"), nullptr) << "no venue listener yet";
    EXPECT_TRUE(firewall.seen_checks().empty());
    EXPECT_EQ(venue.post("/firewall", "").status, 409) << "nothing to change without a venue network";

    venue.select(venue_row);
    data = venue.network();
    EXPECT_EQ(json::serialize(data.at("firewall")),
              R"({"profile":"public","inbound":"blocked","reason":"block_rule","fixable":true})");
    EXPECT_EQ(data.begin()[data.size() - 1].key(), "firewall") << "the last member of the network data";
    EXPECT_EQ(firewall.seen_checks().back(), venue.with_port(venue_address));

    firewall.set(std::nullopt);
    EXPECT_EQ(venue.network().at("firewall"), nullptr) << "a check that knows nothing says nothing";
}

TEST(FirewallMember, StandaloneChecksItsLanAddress) {
    RecordedFirewall firewall;
    firewall.set(network::FirewallVerdict{"private", false, "allow_rule", false, false, {}});
    VenueBridge venue(with_firewall(VenueBridge::standalone(), firewall.seam()));
    EXPECT_EQ(json::serialize(venue.network().at("firewall")),
              R"({"profile":"private","inbound":"allowed","reason":"allow_rule","fixable":false})");
    EXPECT_EQ(firewall.seen_checks().back(), venue.with_port(venue_address));
}

TEST(FirewallChangeRequest, AddsTheRuleForTheVenueProfileThenAnswersTheFreshData) {
    RecordedFirewall firewall;
    firewall.set(blocked_on_public);
    VenueBridge venue(with_firewall(VenueBridge::standalone(), firewall.seam()));
    auto answer = venue.post("/firewall", "");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(firewall.seen_changes(), std::vector<std::string>{"public:" + std::to_string(venue.port())});
    auto data = json::parse(answer.body).as_object();
    EXPECT_EQ(data.at("firewall").at("inbound"), "allowed") << "checked again after the change";
    EXPECT_EQ(data.at("selected"), json::value(venue_row.c_str()));

    answer = venue.post("/firewall", "");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Nothing to change in the firewall");
    EXPECT_EQ(firewall.seen_changes().size(), 1u) << "no second rule";
}

TEST(FirewallChangeRequest, RefusalsLeaveTheFirewallAlone) {
    struct Case {
        const char* name;
        std::optional<network::FirewallVerdict> verdict;
        network::FirewallChange outcome;
        int status;
        const char* body;
        std::size_t changes;
    };
    const Case cases[] = {
        {"unknown state", std::nullopt, network::FirewallChange::made, 409, "Nothing to change in the firewall", 0},
        {"allowed already", network::FirewallVerdict{"public", false, "firewall_off", false, false, {}},
         network::FirewallChange::made, 409, "Nothing to change in the firewall", 0},
        {"block all inbound: no rule helps", network::FirewallVerdict{"public", true, "block_all", false, false, {}},
         network::FirewallChange::made, 409, "Nothing to change in the firewall", 0},
        {"managed by another firewall",
         network::FirewallVerdict{"public", false, "third_party", false, true, "Norton 360"},
         network::FirewallChange::made, 409, "Firewall managed elsewhere", 0},
        {"managed by group policy", network::FirewallVerdict{"domain", false, "group_policy", false, true, {}},
         network::FirewallChange::made, 409, "Firewall managed elsewhere", 0},
        {"elevation declined", blocked_on_public, network::FirewallChange::declined, 409, "Firewall change declined", 1},
        {"prompt not answered in time", blocked_on_public, network::FirewallChange::unanswered, 409,
         "Firewall prompt not answered", 1},
        {"helper failed", blocked_on_public, network::FirewallChange::failed, 503, "Firewall not changed", 1},
    };
    for (const auto& c : cases) {
        RecordedFirewall firewall;
        firewall.set(c.verdict, c.outcome);
        VenueBridge venue(with_firewall(VenueBridge::standalone(), firewall.seam()));
        auto answer = venue.post("/firewall", "");
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(firewall.seen_changes().size(), c.changes) << c.name;
    }
}

// A change request that waits at Windows' prompt (the recorded firewall holds it) until the test releases it.
// `during` runs on a thread of its own while the prompt is open; a bridge that waits for the prompt would let it
// end only once the prompt is released, so the wait for it gives up after a minute and releases: `in_time`
// says whether it ended first.
struct PromptOpen {
    RecordedFirewall firewall;
    std::unique_ptr<VenueBridge> venue;
    std::future<HttpAnswer> change;
    bool in_time = false;

    template <class During>
    auto run(During during) {
        firewall.set(blocked_on_public);
        firewall.hold();
        venue = std::make_unique<VenueBridge>(with_firewall(VenueBridge::standalone(), firewall.seam()));
        change = std::async(std::launch::async, [this] { return venue->post("/firewall", ""); });
        EXPECT_TRUE(firewall.wait_for_change(std::chrono::seconds(60))) << "the change was asked for";
        auto meanwhile = std::async(std::launch::async, [this, during] { return during(*venue); });
        in_time = meanwhile.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        firewall.release();
        return meanwhile.get();
    }
};

// While the operator is at Windows' prompt the other management requests are answered, and a second change is
// refused at once; the first still ends with the fresh data.
TEST(FirewallChangeRequest, WaitingForThePromptHoldsUpNoOtherManagementRequest) {
    PromptOpen prompt;
    const auto answers = prompt.run([](VenueBridge& venue) {
        return std::vector<HttpAnswer>{venue.post("/rotate", ""), venue.post("/disconnect", ""),
                                       venue.post("/firewall", "")};
    });
    EXPECT_TRUE(prompt.in_time) << "management requests waited for the prompt";
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(answers[1].status, 200) << answers[1].body;
    EXPECT_EQ(answers[2].status, 409);
    EXPECT_EQ(answers[2].body, "Firewall change already waiting for Windows");

    const auto answer = prompt.change.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::parse(answer.body).at("firewall").at("inbound"), "allowed");
    EXPECT_EQ(prompt.firewall.seen_changes().size(), 1u) << "one change for the two requests";
}

// Stopping the bridge gives up a change still at the prompt instead of waiting for the operator.
TEST(FirewallChangeRequest, TheStopDoesNotWaitForThePrompt) {
    PromptOpen prompt;
    prompt.run([](VenueBridge& venue) {
        venue.harness.stop();
        return 0;
    });
    EXPECT_TRUE(prompt.in_time) << "the stop waited for the prompt";
    EXPECT_TRUE(prompt.firewall.abandoned);
    prompt.change.wait();
}

TEST(FirewallChangeRequest, OnlyTheOperatorOnThisPcAndOnlyWhereTheFirewallIsChanged) {
    RecordedFirewall firewall;
    firewall.set(blocked_on_public);
    VenueBridge venue(with_firewall(VenueBridge::standalone(), firewall.seam()));
    // The right token from the venue network, and a wrong token from loopback.
    HttpCall from_venue{"POST", venue.harness.manage_path() + "/firewall"};
    from_venue.host = venue.with_port(venue_address);
    from_venue.origin = "http://" + venue.with_port(venue_address);
    from_venue.source_address = venue_address;
    auto answer = http_request(venue.port(), from_venue);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "Management only on this PC");
    HttpCall wrong_token{"POST", "/manage/not-the-token/firewall"};
    wrong_token.origin = same_origin(venue.port());
    EXPECT_EQ(http_request(venue.port(), wrong_token).status, 403);
    HttpCall foreign{"POST", venue.harness.manage_path() + "/firewall"};
    foreign.origin = "http://example.com";
    EXPECT_EQ(http_request(venue.port(), foreign).body, "Foreign Origin");
    EXPECT_TRUE(firewall.seen_changes().empty());

    RecordedFirewall linux_like;
    linux_like.set(blocked_on_public);
    VenueBridge without_changes(with_firewall(VenueBridge::standalone(), linux_like.seam(/*can_change=*/false)));
    answer = without_changes.post("/firewall", "");
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body, "The firewall is only changed on Windows");
}

}  // namespace
}  // namespace pistavolo::testing
