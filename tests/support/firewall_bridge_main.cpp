// The bridge of the standalone command line (venue address 10.77.0.1, served on loopback only) with a recorded
// firewall in place of the system's, for the browser test of the page's firewall warning. Without arguments,
// Windows' firewall blocks the venue network's public profile until the operator's page asks for the change;
// the change then waits, as for the operator at Windows' prompt, until a line "release" arrives on standard
// input, and lets spectators in. With "managed", another firewall product is in charge. Prints the operator's
// link, reports each change asked for, and ends when its standard input closes.
#include "harness/bridge_harness.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    using pistavolo::network::FirewallVerdict;
    const bool managed = argc > 1 && std::string(argv[1]) == "managed";
    std::mutex mutex;
    std::condition_variable released_changed;
    bool allowed = false;
    bool released = false;
    pistavolo::network::Firewall firewall;
    firewall.check = [&](const std::string&, unsigned) -> std::optional<FirewallVerdict> {
        std::lock_guard lock(mutex);
        if (managed) return FirewallVerdict{"public", false, "third_party", false, true, "Norton 360"};
        if (allowed) return FirewallVerdict{"public", false, "allow_rule", false, false, {}};
        return FirewallVerdict{"public", true, "block_rule", true, false, {}};
    };
    firewall.allow = [&](const std::string& profile, unsigned port) {
        std::unique_lock lock(mutex);
        std::cout << "FIREWALL CHANGE " << profile << " " << port << std::endl;
        released_changed.wait(lock, [&] { return released; });
        allowed = true;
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
        if (line != "release") continue;
        std::lock_guard lock(mutex);
        released = true;
        released_changed.notify_all();
    }
    // A change still waiting must not hold the bridge's end.
    std::lock_guard lock(mutex);
    released = true;
    released_changed.notify_all();
    return 0;
}
