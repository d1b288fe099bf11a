// Linux and macOS: nothing is said about the firewall. A local firewall (nftables, ufw, firewalld, the macOS
// application firewall) cannot be read cheaply and surely without privileges, and a guess would mislead.
#include "network/firewall.h"

namespace pistavolo::network {

Firewall system_firewall() {
    Firewall firewall;
    firewall.check = [](const std::string&, unsigned) -> std::optional<FirewallVerdict> { return std::nullopt; };
    return firewall;
}

}  // namespace pistavolo::network
