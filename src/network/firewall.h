#pragma once
// Whether the PC's firewall lets spectators' phones reach the venue listener, and asking the OS to let them.
// The verdict is a pure function of what the firewall reports (tested on recorded answers); reading the
// firewall and changing it is one implementation file per platform. Only Windows has a check: elsewhere
// nothing is known and nothing is said.
#include <boost/json/fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pistavolo::network {

// The firewall's profiles, as Windows numbers them (NET_FW_PROFILE2_*); a rule's mask may hold several.
enum FirewallProfileBit : unsigned {
    profile_domain = 0x1,
    profile_private = 0x2,
    profile_public = 0x4,
    profile_all = 0x7fffffff,
};

// One firewall rule as the firewall reports it. Programs and texts are compared as given: the platform layer
// hands them over in one case and with environment variables expanded. Every field that can narrow a rule is
// here: a rule covers the spectators' connections to this program only when none of them leaves them out.
struct FirewallRule {
    bool enabled = false;
    bool inbound = false;
    bool allow = false;             // false: a block rule
    unsigned profiles = 0;          // FirewallProfileBit mask
    std::string application;        // empty: every program
    std::string service;            // empty: not tied to a service; "*": services only; else that service
    std::string package;            // a Store app's package or app container: empty for every desktop program
    int protocol = 256;             // 6 TCP, 256 any
    std::string local_ports;        // "*", empty, or a list of ports and ranges ("80,8000-8999")
    std::string remote_ports;       // the same form; the phones' own ports are any
    std::string local_addresses;    // "*", empty, or a list of addresses, subnets, ranges and keywords
    std::string remote_addresses;   // "*", empty, or a list that may name "LocalSubnet"
    std::string interface_types;    // "All", empty, or a list of "Lan", "Wireless", "RemoteAccess"
    std::vector<std::string> interfaces;  // adapters' friendly names; empty: every adapter
    // Only IPsec-authenticated peers (secure flags, authorized remote machines or users): never a phone.
    bool authenticated_only = false;
    bool local_users_limited = false;  // only processes of some local users
};

// What the firewall reports for the venue network's profile, and about the venue adapter.
struct FirewallFacts {
    unsigned profile = profile_public;  // the one profile of the venue network
    bool enabled = true;                // the firewall is on for that profile
    bool block_all_inbound = false;     // "block all incoming connections", allow rules included
    bool default_inbound_allow = false; // inbound traffic that no rule matches is allowed
    std::vector<FirewallRule> rules;
    std::string address;                // the venue listener's IPv4 address
    std::string interface_type;         // the venue adapter: "Lan", "Wireless" or "RemoteAccess"
    std::string interface_name;         // the venue adapter's friendly name
    // Other firewall products that took the firewall's rules over from Windows: their names.
    std::vector<std::string> third_party;
    // Group policy is in charge: rules added on this PC (the fix's rule) have no effect.
    bool local_rules_ignored = false;
};

struct FirewallVerdict {
    std::string profile;  // "domain", "private" or "public"
    bool blocked = false;
    // Why: "firewall_off", "default_allow", "allow_rule" (not blocked); "block_all", "block_rule",
    // "no_allow_rule" (blocked); "third_party", "group_policy" (managed elsewhere: neither).
    std::string reason;
    // An inbound allow rule for this program (after removing its block rules) would let spectators in.
    bool fixable = false;
    // Another product or the PC's administrators decide; Windows' own answers say nothing about the phones.
    bool managed = false;
    std::string product;  // for "third_party": the products' names
};

// The verdict for inbound TCP to `program` (same form as the rules' applications) on `port`.
FirewallVerdict judge_firewall(const FirewallFacts& facts, const std::string& program, unsigned port);

// "domain", "private" or "public" for one profile bit; empty for anything else.
std::string profile_name(unsigned profile);
// The bit of a profile name; 0 for an unknown name.
unsigned profile_bit(const std::string& name);

// {"profile", "inbound": "blocked"/"allowed"/"managed", "reason", "fixable"} (and "product" for a third-party
// firewall), or null when nothing is known.
boost::json::value to_json(const std::optional<FirewallVerdict>& verdict);

enum class FirewallChange {
    made,      // the allow rule is in place
    declined,  // the operator refused the elevation prompt
    failed,    // the helper could not be started or ended with an error
    unanswered,  // nobody answered the elevation prompt in time
};

// The platform's firewall. Both functions block (COM calls, an elevated helper): run them on a worker thread.
struct Firewall {
    // What the firewall does to inbound TCP to this program at `address` (IPv4 of the venue listener) and
    // `port`; nothing when it cannot be known (no check on this system, the check itself failed).
    std::function<std::optional<FirewallVerdict>(const std::string& address, unsigned port)> check;
    // Removes this program's inbound block rules and adds an inbound allow rule for this program alone, TCP on
    // `port`, on `profile` ("domain", "private" or "public"), through the OS's elevation prompt. Empty on
    // systems where the program never changes the firewall.
    std::function<FirewallChange(const std::string& profile, unsigned port)> allow;
    // The bridge is stopping: a change still waiting for the operator at the prompt gives up (`allow` answers
    // "unanswered" at once) instead of holding the stop. Empty where a change never waits for anyone.
    std::function<void()> abandon;
};

// The running system's firewall.
Firewall system_firewall();

}  // namespace pistavolo::network
