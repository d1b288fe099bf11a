// The firewall verdict on recorded firewall answers: the venue network's profile, the firewall on or off,
// "block all incoming connections", and rules that match this program, its port and that profile or not.
#include "network/firewall.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace pistavolo::network {
namespace {

const std::string program = "C:\\USERS\\JOSÉ\\DESCARGAS\\PISTAVOLO PC\\PISTAVOLO-PC.EXE";
const std::string other_program = "C:\\PROGRAM FILES\\OTHER\\OTHER.EXE";
constexpr unsigned port = 8787;

FirewallRule rule(bool allow, unsigned profiles, std::string application = program) {
    FirewallRule made;
    made.enabled = true;
    made.inbound = true;
    made.allow = allow;
    made.profiles = profiles;
    made.application = std::move(application);
    made.protocol = 6;
    made.local_ports = "*";
    made.remote_addresses = "*";
    return made;
}

FirewallRule allow(unsigned profiles, std::string application = program) { return rule(true, profiles, application); }
FirewallRule block(unsigned profiles, std::string application = program) { return rule(false, profiles, application); }

template <class Change>
FirewallRule changed(FirewallRule made, Change change) {
    change(made);
    return made;
}

struct Case {
    const char* name;
    FirewallFacts facts;
    bool blocked;
    const char* reason;
    bool fixable;
};

FirewallFacts on(unsigned profile, std::vector<FirewallRule> rules = {}) {
    FirewallFacts facts;
    facts.profile = profile;
    facts.rules = std::move(rules);
    return facts;
}

template <class Change>
FirewallFacts with(FirewallFacts facts, Change change) {
    change(facts);
    return facts;
}

TEST(FirewallVerdict, DecisionTable) {
    const Case cases[] = {
        // The firewall box's default tick: private networks only, while the venue network is public.
        {"allowed on private, venue public", on(profile_public, {allow(profile_private)}), true, "no_allow_rule", true},
        {"allowed on private, venue private", on(profile_private, {allow(profile_private)}), false, "allow_rule", false},
        {"allowed on every profile", on(profile_domain, {allow(profile_all)}), false, "allow_rule", false},
        {"allowed on private and public, venue public", on(profile_public, {allow(profile_private | profile_public)}),
         false, "allow_rule", false},
        {"no rule at all", on(profile_private), true, "no_allow_rule", true},
        {"firewall off for the venue profile", with(on(profile_public), [](auto& f) { f.enabled = false; }), false,
         "firewall_off", false},
        {"off wins over block rules", with(on(profile_public, {block(profile_all)}), [](auto& f) { f.enabled = false; }),
         false, "firewall_off", false},
        {"block all inbound ignores allow rules",
         with(on(profile_public, {allow(profile_all)}), [](auto& f) { f.block_all_inbound = true; }), true, "block_all",
         false},
        {"default inbound action allow", with(on(profile_public), [](auto& f) { f.default_inbound_allow = true; }),
         false, "default_allow", false},
        // Cancel in the firewall box leaves block rules for the program; they win over any allow rule.
        {"cancelled box: block rules for this program", on(profile_public, {block(profile_public), allow(profile_all)}),
         true, "block_rule", true},
        {"block rule on another profile only", on(profile_public, {block(profile_private), allow(profile_public)}),
         false, "allow_rule", false},
        {"block rule of another program", on(profile_public, {block(profile_public, other_program), allow(profile_all)}),
         false, "allow_rule", false},
        {"block rule for every program cannot be fixed", on(profile_public, {block(profile_public, ""), block(profile_public)}),
         true, "block_rule", false},
        {"block rule wins over default allow",
         with(on(profile_public, {block(profile_all)}), [](auto& f) { f.default_inbound_allow = true; }), true,
         "block_rule", true},
        {"allow rule of another program", on(profile_public, {allow(profile_all, other_program)}), true, "no_allow_rule",
         true},
        {"allow rule for every program on the port",
         on(profile_public, {changed(allow(profile_public, ""), [](auto& r) { r.local_ports = "8787"; })}), false,
         "allow_rule", false},
        {"disabled allow rule", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.enabled = false; })}),
         true, "no_allow_rule", true},
        {"disabled block rule", on(profile_public, {changed(block(profile_all), [](auto& r) { r.enabled = false; }),
                                                    allow(profile_all)}),
         false, "allow_rule", false},
        {"outbound allow rule", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.inbound = false; })}),
         true, "no_allow_rule", true},
        {"outbound block rule", on(profile_public, {changed(block(profile_all), [](auto& r) { r.inbound = false; }),
                                                    allow(profile_all)}),
         false, "allow_rule", false},
        {"allow rule for UDP only", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.protocol = 17; })}),
         true, "no_allow_rule", true},
        {"allow rule for any protocol", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.protocol = 256; })}),
         false, "allow_rule", false},
        {"block rule for UDP only (the box adds one per protocol)",
         on(profile_public, {changed(block(profile_public), [](auto& r) { r.protocol = 17; }), allow(profile_public)}),
         false, "allow_rule", false},
        {"allow rule for another port", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.local_ports = "80,443"; })}),
         true, "no_allow_rule", true},
        {"allow rule for a port range", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.local_ports = "80, 8000-8999"; })}),
         false, "allow_rule", false},
        {"allow rule for a named port set", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.local_ports = "RPC"; })}),
         true, "no_allow_rule", true},
        {"allow rule for the local subnet", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.remote_addresses = "LocalSubnet"; })}),
         false, "allow_rule", false},
        {"allow rule for one remote address", on(profile_public, {changed(allow(profile_all), [](auto& r) { r.remote_addresses = "10.1.2.3/255.255.255.255"; })}),
         true, "no_allow_rule", true},
        {"allow rule of a service", on(profile_public, {changed(allow(profile_all, ""), [](auto& r) { r.service = "Spooler"; })}),
         true, "no_allow_rule", true},
    };
    for (const auto& c : cases) {
        const auto verdict = judge_firewall(c.facts, program, port);
        EXPECT_EQ(verdict.blocked, c.blocked) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(verdict.fixable, c.fixable) << c.name;
        EXPECT_EQ(verdict.profile, profile_name(c.facts.profile)) << c.name;
    }
}

TEST(FirewallVerdict, ProfileNames) {
    EXPECT_EQ(profile_name(profile_domain), "domain");
    EXPECT_EQ(profile_name(profile_private), "private");
    EXPECT_EQ(profile_name(profile_public), "public");
    EXPECT_EQ(profile_name(profile_all), "");
    for (const char* name : {"domain", "private", "public"}) EXPECT_EQ(profile_name(profile_bit(name)), name);
    EXPECT_EQ(profile_bit("Public"), 0u);
}

TEST(FirewallVerdict, NetworkAnswerMember) {
    EXPECT_EQ(to_json(std::nullopt), nullptr);
    FirewallVerdict blocked{"public", true, "block_rule", true};
    EXPECT_EQ(boost::json::serialize(to_json(blocked)),
              R"({"profile":"public","inbound":"blocked","reason":"block_rule","fixable":true})");
    FirewallVerdict open{"private", false, "allow_rule", false};
    EXPECT_EQ(boost::json::serialize(to_json(open)),
              R"({"profile":"private","inbound":"allowed","reason":"allow_rule","fixable":false})");
}

}  // namespace
}  // namespace pistavolo::network
