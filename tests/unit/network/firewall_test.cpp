// The firewall verdict on recorded firewall answers: the venue network's profile, the firewall on or off,
// "block all incoming connections", rules that match this program, its port and that profile or not, every
// field that narrows a rule (as Windows 10 and 11 ship such rules), and firewalls managed elsewhere.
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

// The venue network on the laptop's Wi-Fi adapter.
FirewallFacts on(unsigned profile, std::vector<FirewallRule> rules = {}) {
    FirewallFacts facts;
    facts.profile = profile;
    facts.rules = std::move(rules);
    facts.address = "192.168.1.20";
    facts.interface_type = "Wireless";
    facts.interface_name = "Wi-Fi";
    return facts;
}

// A Store app's rule: no program, any protocol and port, its package's app container SID.
FirewallRule store_app(bool allow) {
    return changed(rule(allow, profile_all, ""), [](auto& r) {
        r.protocol = 256;
        r.package = "S-1-15-2-2451909339-2766014617-1296315463-1924314785-2812627127-1383433463-2580563245";
    });
}

// A rule of Windows' services: every program, limited to services ("*").
FirewallRule services_only(bool allow) {
    return changed(rule(allow, profile_all, ""), [](auto& r) {
        r.protocol = 256;
        r.service.assign(1, '*');  // "*"; the plain assignment trips a false g++ 12 warning
    });
}

// The venue network public, with one allow rule for this program on every profile, narrowed by `change`.
template <class Change>
FirewallFacts allow_where(Change change) {
    return on(profile_public, {changed(allow(profile_all), change)});
}

FirewallFacts with_product(FirewallFacts facts, std::vector<std::string> products) {
    facts.third_party = std::move(products);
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
        // Windows 10 and 11 ship allow rules on the public profile that are about other software only.
        {"a Store app's allow rule", on(profile_public, {store_app(true)}), true, "no_allow_rule", true},
        {"a services-only allow rule", on(profile_public, {services_only(true)}), true, "no_allow_rule", true},
        {"a Store app's block rule is not about this program", on(profile_public, {store_app(false), allow(profile_public)}),
         false, "allow_rule", false},
        {"a services-only block rule is not about this program",
         on(profile_public, {services_only(false), allow(profile_public)}), false, "allow_rule", false},
        // Cancel in Windows' firewall box: a block rule per protocol for this program, and the Store app's rules.
        {"cancelled box beside the shipped rules",
         on(profile_public, {block(profile_public), changed(block(profile_public), [](auto& r) { r.protocol = 17; }),
                             store_app(true), services_only(true)}),
         true, "block_rule", true},
        {"allowed on private only, venue public, beside the shipped rules",
         on(profile_public, {allow(profile_private), store_app(true), services_only(true)}), true, "no_allow_rule", true},
        {"allow rule for remote access adapters only",
         on(profile_public, {changed(allow(profile_all, ""), [](auto& r) { r.interface_types = "RemoteAccess"; })}),
         true, "no_allow_rule", true},
        {"allow rule for wired and wireless adapters",
         allow_where([](auto& r) { r.interface_types = "Lan,Wireless"; }), false, "allow_rule", false},
        {"allow rule for all adapter kinds",
         allow_where([](auto& r) { r.interface_types = "All"; }), false, "allow_rule", false},
        {"allow rule for another adapter",
         allow_where([](auto& r) { r.interfaces = {"Ethernet 2"}; }), true, "no_allow_rule", true},
        {"allow rule for the venue adapter",
         allow_where([](auto& r) { r.interfaces = {"Ethernet 2", "wi-fi"}; }), false, "allow_rule", false},
        {"block rule for another adapter",
         on(profile_public, {changed(block(profile_all), [](auto& r) { r.interfaces = {"Ethernet 2"}; }),
                             allow(profile_all)}),
         false, "allow_rule", false},
        {"allow rule for another local address",
         allow_where([](auto& r) { r.local_addresses = "10.0.0.5"; }), true, "no_allow_rule", true},
        {"allow rule for the venue subnet by prefix",
         allow_where([](auto& r) { r.local_addresses = "10.0.0.5,192.168.1.0/24"; }), false, "allow_rule", false},
        {"allow rule for the venue subnet by mask",
         allow_where([](auto& r) { r.local_addresses = "192.168.1.0/255.255.255.0"; }), false, "allow_rule", false},
        {"allow rule for a range holding the venue address",
         allow_where([](auto& r) { r.local_addresses = "192.168.1.10-192.168.1.30"; }), false, "allow_rule", false},
        {"allow rule for a range without it",
         allow_where([](auto& r) { r.local_addresses = "192.168.1.21-192.168.1.30"; }), true, "no_allow_rule", true},
        {"allow rule for the DHCP server's address",
         allow_where([](auto& r) { r.local_addresses = "DHCP"; }), true, "no_allow_rule", true},
        {"allow rule for the local subnet's addresses",
         allow_where([](auto& r) { r.local_addresses = "localsubnet"; }), false, "allow_rule", false},
        {"allow rule for one remote port",
         allow_where([](auto& r) { r.remote_ports = "80"; }), true, "no_allow_rule", true},
        {"allow rule for every client port",
         allow_where([](auto& r) { r.remote_ports = "1024-65535"; }), false, "allow_rule", false},
        {"allow rule for IPsec-authenticated peers only",
         allow_where([](auto& r) { r.authenticated_only = true; }), true, "no_allow_rule", true},
        {"allow rule for some local users only",
         allow_where([](auto& r) { r.local_users_limited = true; }), true, "no_allow_rule", true},
        // Another firewall took the rules over: Windows' answers, even "off", say nothing about the phones.
        {"third-party firewall registered", with_product(on(profile_public, {allow(profile_all)}), {"Norton 360"}), false,
         "third_party", false},
        {"third-party firewall with Windows' own turned off",
         with(with_product(on(profile_public), {"ESET", "Norton 360"}), [](auto& f) { f.enabled = false; }), false,
         "third_party", false},
        {"group policy ignores local rules",
         with(on(profile_public, {block(profile_public)}), [](auto& f) { f.local_rules_ignored = true; }), false,
         "group_policy", false},
    };
    for (const auto& c : cases) {
        const auto verdict = judge_firewall(c.facts, program, port);
        EXPECT_EQ(verdict.blocked, c.blocked) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(verdict.fixable, c.fixable) << c.name;
        EXPECT_EQ(verdict.profile, profile_name(c.facts.profile)) << c.name;
        const std::string reason = c.reason;
        EXPECT_EQ(verdict.managed, reason == "third_party" || reason == "group_policy") << c.name;
    }
}

TEST(FirewallVerdict, ManagedElsewhereNamesTheProducts) {
    const auto verdict = judge_firewall(with_product(on(profile_public), {"ESET", "Norton 360"}), program, port);
    EXPECT_EQ(verdict.product, "ESET, Norton 360");
    EXPECT_EQ(boost::json::serialize(to_json(verdict)),
              R"({"profile":"public","inbound":"managed","reason":"third_party","fixable":false,"product":"ESET, Norton 360"})");
    FirewallFacts policy = on(profile_domain);
    policy.local_rules_ignored = true;
    EXPECT_EQ(boost::json::serialize(to_json(judge_firewall(policy, program, port))),
              R"({"profile":"domain","inbound":"managed","reason":"group_policy","fixable":false})");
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
    FirewallVerdict blocked{"public", true, "block_rule", true, false, {}};
    EXPECT_EQ(boost::json::serialize(to_json(blocked)),
              R"({"profile":"public","inbound":"blocked","reason":"block_rule","fixable":true})");
    FirewallVerdict open{"private", false, "allow_rule", false, false, {}};
    EXPECT_EQ(boost::json::serialize(to_json(open)),
              R"({"profile":"private","inbound":"allowed","reason":"allow_rule","fixable":false})");
}

}  // namespace
}  // namespace pistavolo::network
