// The firewall verdict, as Windows Defender Firewall decides inbound traffic: a profile with the firewall off
// lets everything in; "block all incoming connections" ignores every allow rule; a matching block rule wins
// over any allow rule; otherwise an allow rule or the profile's default inbound action decides.
#include "network/firewall.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace pistavolo::network {

namespace {

constexpr int protocol_tcp = 6;
constexpr int protocol_any = 256;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Calls `item` for each comma-separated entry, trimmed; stops at the first that answers true.
template <class Item>
bool any_entry(std::string_view list, Item item) {
    while (true) {
        const auto comma = list.find(',');
        if (item(trimmed(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::optional<unsigned> number(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Named port sets ("RPC", "IPHTTPS", ...) never cover a port of ours.
bool ports_cover(std::string_view ports, unsigned port) {
    ports = trimmed(ports);
    if (ports.empty() || ports == "*") return true;
    return any_entry(ports, [port](std::string_view entry) {
        if (entry == "*") return true;
        const auto dash = entry.find('-');
        if (dash == std::string_view::npos) return number(entry) == port;
        const auto low = number(trimmed(entry.substr(0, dash)));
        const auto high = number(trimmed(entry.substr(dash + 1)));
        return low && high && *low <= port && port <= *high;
    });
}

// Spectators come from the venue network: a rule limited to other remote addresses is not about them.
bool remote_covers(std::string_view remote) {
    remote = trimmed(remote);
    if (remote.empty() || remote == "*") return true;
    return any_entry(remote, [](std::string_view entry) { return entry == "*" || equal_ignoring_case(entry, "LocalSubnet"); });
}

bool applies(const FirewallRule& rule, const FirewallFacts& facts, const std::string& program, unsigned port) {
    const std::string_view service = trimmed(rule.service);
    return rule.enabled && rule.inbound && (rule.profiles & facts.profile) != 0 &&
           (rule.application.empty() || rule.application == program) && (service.empty() || service == "*") &&
           (rule.protocol == protocol_tcp || rule.protocol == protocol_any) && ports_cover(rule.local_ports, port) &&
           remote_covers(rule.remote_addresses);
}

}  // namespace

std::string profile_name(unsigned profile) {
    switch (profile) {
        case profile_domain: return "domain";
        case profile_private: return "private";
        case profile_public: return "public";
        default: return {};
    }
}

unsigned profile_bit(const std::string& name) {
    for (unsigned bit : {profile_domain, profile_private, profile_public}) {
        if (profile_name(bit) == name) return bit;
    }
    return 0;
}

FirewallVerdict judge_firewall(const FirewallFacts& facts, const std::string& program, unsigned port) {
    FirewallVerdict verdict;
    verdict.profile = profile_name(facts.profile);
    auto decide = [&verdict](bool blocked, const char* reason, bool fixable = false) {
        verdict.blocked = blocked;
        verdict.reason = reason;
        verdict.fixable = fixable;
        return verdict;
    };
    if (!facts.enabled) return decide(false, "firewall_off");
    // No rule helps against this setting; only the operator can turn it off.
    if (facts.block_all_inbound) return decide(true, "block_all");

    bool blocked_by_rule = false;
    bool only_ours = true;  // every matching block rule names this program: the fix removes them
    bool allowed_by_rule = false;
    for (const auto& rule : facts.rules) {
        if (!applies(rule, facts, program, port)) continue;
        if (rule.allow) {
            allowed_by_rule = true;
        } else {
            blocked_by_rule = true;
            only_ours = only_ours && !rule.application.empty();
        }
    }
    if (blocked_by_rule) return decide(true, "block_rule", only_ours);
    if (allowed_by_rule) return decide(false, "allow_rule");
    if (facts.default_inbound_allow) return decide(false, "default_allow");
    return decide(true, "no_allow_rule", true);
}

boost::json::value to_json(const std::optional<FirewallVerdict>& verdict) {
    if (!verdict) return nullptr;
    return boost::json::object{{"profile", verdict->profile},
                               {"inbound", verdict->blocked ? "blocked" : "allowed"},
                               {"reason", verdict->reason},
                               {"fixable", verdict->fixable}};
}

}  // namespace pistavolo::network
