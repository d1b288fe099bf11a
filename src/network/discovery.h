#pragma once
// The PC's candidate networks for spectators: one row for every private IPv4 address on an interface that
// is up and is not a loopback, container, virtual-machine or tunnel interface. Nothing is cached; every call
// enumerates afresh and starts the OS tool again, so call it on a worker thread.
#include "network/adapter_kinds.h"
#include "network/platform.h"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pistavolo::network {

struct InterfaceRow {
    std::string id;       // name + "|" + address
    std::string name;     // as the enumeration reports it; the key of the kind map
    std::string address;  // dotted-decimal IPv4
    std::string kind;     // "wifi", "ethernet" or "unknown"
    bool station_network = false;  // its network holds the Station's address or 192.168.4.1
    bool eligible = false;         // always !station_network
};

// True for IPv4 addresses in 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, false for every other IPv4 and
// every IPv6 address. Throws std::invalid_argument for text that is not an IP address.
bool private_ipv4(std::string_view address);

// Fixed maps that stand in for the platform's; an absent one is read from the platform.
struct DiscoverInputs {
    std::optional<AddressMap> addresses;
    std::optional<StatsMap> stats;
    std::optional<KindMap> kinds;
};

// The interface rows, Ethernet first, then by name and address. Throws std::invalid_argument when
// `station_ip` is not an IP address (before looking at any interface) or when an interface's IPv4 address or
// netmask is malformed, and std::system_error when the OS refuses to list its interfaces.
std::vector<InterfaceRow> discover(std::string_view station_ip = "192.168.4.1", DiscoverInputs inputs = {});

// {"id", "name", "address", "kind", "station_network", "eligible"}, in that order.
boost::json::object to_json(const InterfaceRow& row);

}  // namespace pistavolo::network
