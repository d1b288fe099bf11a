#pragma once
// What interface discovery needs of the operating system. Kept free of Boost so that each platform's file
// stays small and compiles on its own.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pistavolo::network {

struct AddressEntry {
    bool ipv4 = false;
    std::string address;
    std::optional<std::string> netmask;  // may also be empty
};

// Interface name to its addresses; interfaces and addresses in the order the OS gives them.
using AddressMap = std::vector<std::pair<std::string, std::vector<AddressEntry>>>;
// Interface name to whether it is up.
using StatsMap = std::map<std::string, bool>;

struct InterfaceSnapshot {
    AddressMap addresses;
    StatsMap stats;
};

// Every interface with its IPv4 addresses, netmasks and up state. Throws std::system_error when the OS
// refuses to list them.
InterfaceSnapshot enumerate_interfaces();

// Whether asking the OS about its interfaces and its firewall may take long enough to hold up other work (on
// Windows: IP Helper and COM calls); where it does not, the caller asks on its own thread.
bool system_queries_may_block();

// "Linux", "Darwin", "Windows" or whatever else the OS calls itself.
std::string system_name();

}  // namespace pistavolo::network
