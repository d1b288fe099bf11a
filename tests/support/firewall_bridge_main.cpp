// The bridge of the standalone command line (venue address 10.77.0.1, served on loopback only) with a recorded
// firewall in place of the system's: Windows' firewall blocks the venue network's public profile until the
// operator's page asks for the change, which then lets spectators in. For the browser test of the page's
// firewall warning. Prints the operator's link, reports each change asked for, and ends when its standard
// input closes.
#include "harness/bridge_harness.h"

#include <iostream>
#include <mutex>
#include <string>

int main() {
    std::mutex mutex;
    bool allowed = false;
    pistavolo::network::Firewall firewall;
    firewall.check = [&](const std::string&, unsigned) -> std::optional<pistavolo::network::FirewallVerdict> {
        std::lock_guard lock(mutex);
        if (allowed) return pistavolo::network::FirewallVerdict{"public", false, "allow_rule", false};
        return pistavolo::network::FirewallVerdict{"public", true, "block_rule", true};
    };
    firewall.allow = [&](const std::string& profile, unsigned port) {
        std::lock_guard lock(mutex);
        allowed = true;
        std::cout << "FIREWALL CHANGE " << profile << " " << port << std::endl;
        return pistavolo::network::FirewallChange::made;
    };

    pistavolo::testing::HarnessOptions options;
    options.addresses = {"10.77.0.1"};
    options.allow_loopback_station = false;
    options.firewall = firewall;
    pistavolo::testing::BridgeHarness harness(options);
    std::cout << "PC OPERATOR: http://" << harness.host() << harness.manage_path() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
