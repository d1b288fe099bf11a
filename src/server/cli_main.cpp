// pistavolo-bridge: the standalone bridge, serving on loopback and on the PC's address on the venue network.
#include "common/console_text.h"
#include "common/exclusive_bind.h"
#include "common/ip.h"
#include "common/program_folder.h"
#include "common/stop_requests.h"
#include "server/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/system/system_error.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const program = "pistavolo-bridge";
const char* const usage = "usage: pistavolo-bridge [-h] --lan-ip LAN_IP [--port PORT] [--max-clients MAX_CLIENTS]";

struct Options {
    std::string lan_ip;
    long port = 8787;
    long max_clients = 10;
};

int refuse(const std::string& message) {
    std::cerr << usage << "\n" << program << ": error: " << message << std::endl;
    return 2;
}

std::optional<long> whole_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void print_help() {
    std::cout << usage << "\n\n"
              << "Bounded LAN fanout for a single, authenticated Pistavolo Station socket.\n\n"
              << "options:\n"
              << "  -h, --help            show this help message and exit\n"
              << "  --lan-ip LAN_IP       PC IPv4 on spectator LAN, NOT Station Wi-Fi\n"
              << "  --port PORT\n"
              << "  --max-clients MAX_CLIENTS\n"
              << "                        Includes one reserved PC operator\n";
}

// Parses the command line; returns an exit status when the program must end at once.
std::optional<int> parse(int argc, char** argv, Options& options) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool have_lan_ip = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "-h" || name == "--help") {
            print_help();
            return 0;
        }
        if (name != "--lan-ip" && name != "--port" && name != "--max-clients") {
            return refuse("unrecognized arguments: " + args[i]);
        }
        if (!value) {
            if (i + 1 >= args.size()) return refuse("argument " + name + ": expected one argument");
            value = args[++i];
        }
        if (name == "--lan-ip") {
            options.lan_ip = *value;
            have_lan_ip = true;
            continue;
        }
        auto number = whole_number(*value);
        if (!number) return refuse("argument " + name + ": invalid int value: '" + *value + "'");
        (name == "--port" ? options.port : options.max_clients) = *number;
    }
    if (!have_lan_ip) return refuse("the following arguments are required: --lan-ip");

    auto lan = pistavolo::parse_ipv4(options.lan_ip);
    bool valid = lan && pistavolo::is_private_ipv4(*lan) && options.max_clients >= 2 && options.max_clients <= 10 &&
                 options.port >= 1 && options.port <= 65535;
    if (!valid) return refuse("Use a private LAN IPv4 and 2..10 clients");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto status = parse(argc, argv, options)) return *status;
    // Without its pages the bridge would answer 404 for the operator's own page: refuse before listening.
    if (!pistavolo::program_has_pages()) {
        std::cerr << program << ": " << pistavolo::missing_pages_text().english << std::endl;
        return 1;
    }

    boost::asio::io_context io(1);
    // Caught from here on, so that an interrupt right after the banner still ends cleanly. Requests are handled
    // once the event loop runs, when the server exists.
    pistavolo::HttpServer* serving = nullptr;
    pistavolo::StopRequests stop_requests(io, [&serving] {
        if (serving) serving->stop();
    });
    pistavolo::BridgeEnvironment environment;
    environment.executor = io.get_executor();
    pistavolo::Bridge bridge({options.lan_ip}, static_cast<unsigned>(options.port),
                             static_cast<int>(options.max_clients), false, false, {}, std::move(environment));
    const std::string port = std::to_string(options.port);
    std::cout << "PC OPERATOR (private, do not share): http://127.0.0.1:" << port << "/manage/" << bridge.admin_token
              << "\n"
              << "Spectator network: " << options.lan_ip
              << ". Connect PC Wi-Fi to Station; Ethernet/second adapter to spectator LAN." << std::endl;

    pistavolo::HttpServer server(io, bridge.app);
    serving = &server;
    for (const std::string& address : {std::string("127.0.0.1"), options.lan_ip}) {
        auto listen = [&]() -> boost::system::error_code {
            try {
                server.listen(address, static_cast<unsigned short>(options.port));
                return {};
            } catch (const boost::system::system_error& error) {
                return error.code();
            }
        };
        const auto patience = pistavolo::rebind_patience();
        auto announce_wait = [&] {
            std::cerr << program << ": " << address << ":" << port << " is busy; trying again for "
                      << std::chrono::duration_cast<std::chrono::seconds>(patience).count()
                      << " s (after a quick restart, connections of the previous run hold the port until they end)"
                      << std::endl;
        };
        auto pause = [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); };
        const auto error = pistavolo::bind_with_patience(listen, patience, pause, announce_wait);
        if (error) {
            const std::string reason = pistavolo::port_taken(error) ? "port already in use by another program"
                                                                     : pistavolo::system_error_text(error.value());
            std::cerr << pistavolo::for_error_console(std::string(program) + ": cannot listen on " + address + ":" +
                                                      port + ": " + reason)
                      << std::endl;
            return 1;
        }
    }
    for (const auto& endpoint : server.endpoints()) {
        std::cout << "Serving on http://" << endpoint.address().to_string() << ":" << endpoint.port() << "\n";
    }
    std::cout << "Press Ctrl+C to stop." << std::endl;

    boost::asio::co_spawn(io, server.run(), [&stop_requests](std::exception_ptr error) {
        stop_requests.cancel();
        if (error) std::rethrow_exception(error);
    });
    io.run();
    return 0;
}
