// Linux and macOS: getifaddrs gives every interface with its flags and addresses.
#include "network/platform.h"

#include "common/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace pistavolo::network {

namespace {

std::string ipv4_text(const sockaddr* address) {
    return format_ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

}  // namespace

InterfaceSnapshot enumerate_interfaces() {
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(first, &::freeifaddrs);

    InterfaceSnapshot snapshot;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        const std::string name = entry->ifa_name;
        snapshot.stats[name] = (entry->ifa_flags & IFF_UP) != 0;
        auto known = std::find_if(snapshot.addresses.begin(), snapshot.addresses.end(),
                                  [&](const auto& interface) { return interface.first == name; });
        if (known == snapshot.addresses.end()) known = snapshot.addresses.insert(known, {name, {}});
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        AddressEntry address{true, ipv4_text(entry->ifa_addr), std::nullopt};
        if (entry->ifa_netmask) address.netmask = ipv4_text(entry->ifa_netmask);
        known->second.push_back(std::move(address));
    }
    return snapshot;
}

bool system_queries_may_block() {
    // getifaddrs answers from the kernel at once, and there is no firewall to ask.
    return false;
}

std::string system_name() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.sysname;
}

}  // namespace pistavolo::network
