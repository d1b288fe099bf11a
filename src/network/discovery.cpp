#include "network/discovery.h"

#include "common/ip.h"
#include "network/text.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>

namespace pistavolo::network {

namespace {

constexpr std::uint32_t station_default_address = 192u << 24 | 168u << 16 | 4u << 8 | 1u;

// Loopback, container, virtual-machine and tunnel interfaces, by the start of the lower-cased name.
constexpr std::array<std::string_view, 15> excluded_prefixes = {
    "lo",  "docker", "br-",  "virbr", "veth",      "tailscale", "tun",      "tap",
    "utun", "vmnet", "vbox", "vethernet", "hyper-v", "hamachi", "zerotier",
};

constexpr std::array<std::string_view, 3> wifi_name_prefixes = {"wl", "wi-fi", "wifi"};

bool starts_with_any(std::string_view text, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::string kind_of(const std::string& name, const KindMap& kinds) {
    if (auto known = kinds.find(name); known != kinds.end()) return known->second;
    return starts_with_any(lower_ascii(name), wifi_name_prefixes) ? "wifi" : "unknown";
}

bool candidate_kind(std::string_view kind) { return kind == "wifi" || kind == "ethernet" || kind == "unknown"; }

// A dotted-decimal netmask whose one bits are contiguous from the left.
std::uint32_t parse_netmask(std::string_view text) {
    const auto mask = parse_ipv4(text);
    if (!mask || (~*mask & (~*mask + 1)) != 0) {
        throw std::invalid_argument("not a netmask: " + std::string(text));
    }
    return *mask;
}

}  // namespace

bool private_ipv4(std::string_view address) {
    const auto parsed = parse_ip(address);
    if (!parsed) throw std::invalid_argument("not an IP address: " + std::string(address));
    return !parsed->v6 && is_private_ipv4(parsed->v4);
}

std::vector<InterfaceRow> discover(std::string_view station_ip, DiscoverInputs inputs) {
    const auto station = parse_ip(station_ip);
    if (!station) throw std::invalid_argument("not an IP address: " + std::string(station_ip));
    if (!inputs.addresses || !inputs.stats) {
        auto snapshot = enumerate_interfaces();
        if (!inputs.addresses) inputs.addresses = std::move(snapshot.addresses);
        if (!inputs.stats) inputs.stats = std::move(snapshot.stats);
    }
    if (!inputs.kinds) inputs.kinds = adapter_kinds();

    std::vector<InterfaceRow> rows;
    for (const auto& [name, entries] : *inputs.addresses) {
        const auto status = inputs.stats->find(name);
        if (status == inputs.stats->end() || !status->second) continue;
        if (starts_with_any(lower_ascii(name), excluded_prefixes)) continue;
        const auto kind = kind_of(name, *inputs.kinds);
        if (!candidate_kind(kind)) continue;
        for (const auto& entry : entries) {
            if (!entry.ipv4 || !entry.netmask || entry.netmask->empty() || !private_ipv4(entry.address)) continue;
            const std::uint32_t address = *parse_ipv4(entry.address);
            const std::uint32_t mask = parse_netmask(*entry.netmask);
            const auto holds = [&](std::uint32_t other) { return (other & mask) == (address & mask); };
            const bool station_network = (!station->v6 && holds(station->v4)) || holds(station_default_address);
            rows.push_back({name + "|" + entry.address, name, entry.address, kind, station_network, !station_network});
        }
    }
    // std::string compares bytes as unsigned, which for UTF-8 is code point order.
    std::stable_sort(rows.begin(), rows.end(), [](const InterfaceRow& a, const InterfaceRow& b) {
        return std::forward_as_tuple(a.kind != "ethernet", a.name, a.address) <
               std::forward_as_tuple(b.kind != "ethernet", b.name, b.address);
    });
    return rows;
}

boost::json::object to_json(const InterfaceRow& row) {
    boost::json::object object;
    object["id"] = row.id;
    object["name"] = row.name;
    object["address"] = row.address;
    object["kind"] = row.kind;
    object["station_network"] = row.station_network;
    object["eligible"] = row.eligible;
    return object;
}

}  // namespace pistavolo::network
