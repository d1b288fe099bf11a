// The firewall verdict, as Windows Defender Firewall decides inbound traffic: a profile with the firewall off
// lets everything in; "block all incoming connections" ignores every allow rule; a matching block rule wins
// over any allow rule; otherwise an allow rule or the profile's default inbound action decides. Another
// firewall product in charge, or group policy that ignores this PC's own rules, leaves nothing to judge here.
#include "network/firewall.h"

#include "common/ip.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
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

// The phones connect from whatever port their system picks: only a rule open to every such port covers them.
bool remote_ports_cover(std::string_view ports) {
    ports = trimmed(ports);
    if (ports.empty() || ports == "*") return true;
    return any_entry(ports, [](std::string_view entry) {
        if (entry == "*") return true;
        const auto dash = entry.find('-');
        if (dash == std::string_view::npos) return false;
        const auto low = number(trimmed(entry.substr(0, dash)));
        const auto high = number(trimmed(entry.substr(dash + 1)));
        return low && high && *low <= 1024 && *high >= 65535;
    });
}

// One IPv4 entry of an address list: an address, a subnet ("/24" or "/255.255.255.0") or a range ("a-b").
bool address_entry_holds(std::string_view entry, std::uint32_t address) {
    if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
        const auto low = parse_ipv4(entry.substr(0, dash));
        const auto high = parse_ipv4(entry.substr(dash + 1));
        return low && high && *low <= address && address <= *high;
    }
    const auto slash = entry.find('/');
    const auto base = parse_ipv4(entry.substr(0, slash));
    if (!base) return false;
    std::uint32_t mask = 0xffffffffu;
    if (slash != std::string_view::npos) {
        const std::string_view suffix = entry.substr(slash + 1);
        if (const auto dotted = parse_ipv4(suffix)) {
            mask = *dotted;
        } else if (const auto bits = number(suffix); bits && *bits <= 32) {
            mask = *bits == 0 ? 0 : 0xffffffffu << (32 - *bits);
        } else {
            return false;
        }
    }
    return (*base & mask) == (address & mask);
}

// The venue listener's own address must be among the rule's local addresses. The keywords that name other
// machines (gateway, DHCP, DNS, WINS servers) never hold it; "LocalSubnet" holds every address of this PC.
bool local_covers(std::string_view local, const std::string& venue_address) {
    local = trimmed(local);
    if (local.empty() || local == "*") return true;
    const auto address = parse_ipv4(venue_address);
    return any_entry(local, [&address](std::string_view entry) {
        if (entry == "*" || equal_ignoring_case(entry, "LocalSubnet")) return true;
        return address && address_entry_holds(entry, *address);
    });
}

// A rule for some kinds of adapter only: the venue adapter's kind must be one of them.
bool interface_types_cover(std::string_view types, const std::string& venue_type) {
    types = trimmed(types);
    if (types.empty()) return true;
    return any_entry(types, [&venue_type](std::string_view entry) {
        return equal_ignoring_case(entry, "All") || (!venue_type.empty() && equal_ignoring_case(entry, venue_type));
    });
}

bool interfaces_cover(const std::vector<std::string>& interfaces, const std::string& venue_name) {
    if (interfaces.empty()) return true;
    return std::any_of(interfaces.begin(), interfaces.end(), [&venue_name](const std::string& name) {
        return !venue_name.empty() && equal_ignoring_case(trimmed(name), venue_name);
    });
}

// Whether the rule covers inbound TCP from the phones to this program on this port: every field that can
// narrow a rule is read, and any one that leaves the phones or this program out makes it a rule about something
// else. A service rule ("*" means services only) and a Store app's rule are never about a desktop program.
// Edge traversal only adds traffic tunnelled from the internet (Teredo); it never narrows what a rule does on
// the venue network, so it is not read.
bool applies(const FirewallRule& rule, const FirewallFacts& facts, const std::string& program, unsigned port) {
    return rule.enabled && rule.inbound && (rule.profiles & facts.profile) != 0 &&
           (rule.application.empty() || rule.application == program) && trimmed(rule.service).empty() &&
           trimmed(rule.package).empty() && !rule.authenticated_only && !rule.local_users_limited &&
           (rule.protocol == protocol_tcp || rule.protocol == protocol_any) && ports_cover(rule.local_ports, port) &&
           remote_ports_cover(rule.remote_ports) && local_covers(rule.local_addresses, facts.address) &&
           remote_covers(rule.remote_addresses) && interface_types_cover(rule.interface_types, facts.interface_type) &&
           interfaces_cover(rule.interfaces, facts.interface_name);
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
    // Windows' own settings describe a firewall that enforces nothing, or rules that this PC cannot change.
    if (!facts.third_party.empty()) {
        decide(false, "third_party");
        verdict.managed = true;
        for (const auto& name : facts.third_party) {
            verdict.product += (verdict.product.empty() ? "" : ", ") + name;
        }
        return verdict;
    }
    if (facts.local_rules_ignored) {
        decide(false, "group_policy");
        verdict.managed = true;
        return verdict;
    }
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
    boost::json::object answer{{"profile", verdict->profile},
                               {"inbound", verdict->managed ? "managed" : verdict->blocked ? "blocked" : "allowed"},
                               {"reason", verdict->reason},
                               {"fixable", verdict->fixable}};
    if (verdict->managed && !verdict->product.empty()) answer["product"] = verdict->product;
    return answer;
}

}  // namespace pistavolo::network
