// Windows: the adapter API gives every adapter by its friendly name (the name Get-NetAdapter prints), with
// its operational state and unicast addresses.
#include "network/platform.h"

#include "common/ip.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <system_error>

#include "common/utf16_windows.h"

namespace pistavolo::network {

namespace {

std::string utf8(const wchar_t* text) { return text ? narrow(text) : std::string(); }

std::uint32_t netmask_of_prefix(unsigned length) {
    return length == 0 ? 0 : length >= 32 ? 0xffffffffu : ~(0xffffffffu >> length);
}

}  // namespace

InterfaceSnapshot enumerate_interfaces() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status == ERROR_NO_DATA) return {};
    if (status != NO_ERROR) {
        throw std::system_error(static_cast<int>(status), std::system_category(), "GetAdaptersAddresses");
    }

    InterfaceSnapshot snapshot;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        std::string name = utf8(adapter->FriendlyName);
        snapshot.stats[name] = adapter->OperStatus == IfOperStatusUp;
        std::vector<AddressEntry> entries;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET) continue;
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
            entries.push_back({true, format_ipv4(ntohl(ipv4->sin_addr.s_addr)),
                               format_ipv4(netmask_of_prefix(unicast->OnLinkPrefixLength))});
        }
        snapshot.addresses.emplace_back(std::move(name), std::move(entries));
    }
    return snapshot;
}

bool system_queries_may_block() {
    return true;
}

std::string system_name() { return "Windows"; }

}  // namespace pistavolo::network
