#pragma once
// The bridge: one object that owns the whole server state, running on one single-threaded event loop.
#include "common/async_mutex.h"
#include "common/clock.h"
#include "common/task.h"
#include "network/firewall.h"
#include "server/awake_policy.h"
#include "server/browser_json.h"
#include "server/http_server.h"
#include "server/peer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pistavolo {

class StationClient;
class StationSocket;

// Opens an OS network settings panel ("wifi" or "ethernet"); blocking, run on a worker thread. Answers a
// result record {"ok": bool, "message": text}.
using OpenSettingsHook = std::function<boost::json::value(const std::string& panel)>;
// Moves the venue listener to an address (or closes it with nothing); raises boost::system::system_error
// when the address cannot be listened on, leaving the previous listener in place.
using ConfigureListenerHook = std::function<asio::awaitable<void>(std::optional<std::string> address)>;

// What the host provides besides the constructor arguments: where the bridge runs, its clock, its files.
struct BridgeEnvironment {
    asio::any_io_executor executor;
    std::shared_ptr<Clock> clock;              // default: the steady clock
    std::filesystem::path static_dir;          // default: "static" beside this program
    double station_exchange_limit = 5.0;       // seconds per Station exchange
    double watchdog_tick = 0.5;                // seconds between watchdog passes
    std::optional<network::Firewall> firewall; // default: the system's firewall
};

// Construction refused: the text says why.
class BridgeConfigError : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct ProbeRecord {
    std::string base;
    std::string nonce;
    double time = 0.0;
};

struct PendingCommand {
    std::uint64_t number = 0;          // the command_id sent to the Station
    boost::json::value operator_id;    // the operator's envelope id
    std::shared_ptr<Peer> peer;        // who gets the outcome
    double sent_at = 0.0;
};

class Bridge {
public:
    Bridge(std::vector<std::string> addresses, unsigned port = 8787, int max_clients = 10,
           bool allow_loopback_station = false, bool desktop_mode = false, OpenSettingsHook open_settings = {},
           BridgeEnvironment environment = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // ---- configuration and venue network
    std::set<std::string> addresses;
    std::optional<std::string> selected_address;
    const bool desktop_mode;
    const OpenSettingsHook open_settings;
    ConfigureListenerHook configure_listener;
    double last_network_check = 0.0;
    const unsigned port;
    const int max_clients;
    const bool allow_loopback_station;

    // ---- access
    const std::string admin_token;
    std::string viewer_token;
    double viewer_deadline = 0.0;

    // ---- clients
    std::set<std::shared_ptr<Peer>> peers;
    std::shared_ptr<Peer> operator_peer;  // `operator` is a C++ keyword

    // ---- Station link
    std::shared_ptr<StationSocket> upstream;
    Task worker;
    std::unique_ptr<StationClient> http;
    std::optional<std::string> base;
    std::optional<std::string> auth;  // the Authorization header value; never logged or written anywhere
    std::optional<ProbeRecord> probed;
    SerializedObject snapshot;  // the Station's state, merged from its messages
    // A Station whose states would grow the snapshot beyond these (its JSON text, its members) is faulty: the link
    // is dropped and the next attempt starts afresh. Every status carries the whole snapshot to every client.
    static constexpr std::size_t snapshot_size_limit = 64 * 1024;
    static constexpr std::size_t snapshot_key_limit = 256;
    double last_snapshot = 0.0;
    std::string link = "disconnected";
    SerializedObject info;
    std::uint64_t sequence = 0;
    std::optional<PendingCommand> pending;
    double last_management = 0.0;
    // Keeps the PC from sleeping while the operator is logged in to the Station.
    AwakePolicy awake;

    // ---- locks, application, watchdog
    AsyncMutex management_lock;
    AsyncMutex admission_lock;
    bool firewall_change_waiting = false;  // a firewall change waits for Windows' prompt and its helper
    App app;
    Task watch;
    // Set when the clean-up begins: from then on nothing starts a Station link or admits a client.
    bool shutting_down = false;

    static constexpr double session_seconds = 43200.0;

    Clock& clock() { return *clock_; }
    asio::any_io_executor executor() const { return environment_.executor; }

    // ---- tokens and roles
    void management(const Request& request) const;
    std::string authorize(const Request& request) const;
    boost::json::object hello(const std::string& role) const;

    // ---- request guard and pages
    asio::awaitable<Response> guard(Request& request, const Handler& handler);
    asio::awaitable<Response> root(Request& request);
    asio::awaitable<Response> page(Request& request);
    asio::awaitable<Response> static_file(Request& request);

    // ---- live clients
    // A new status message; its memory comes from `storage` (default: the heap).
    boost::json::object status(boost::json::storage_ptr storage = {}) const;
    // The status message as the clients receive it: status(), serialised for browsers.
    std::string status_text() const;
    void append_status(std::string& text) const;
    void broadcast();
    asio::awaitable<Response> websocket(Request& request);
    asio::awaitable<void> revoke_viewers();
    asio::awaitable<Response> rotate(Request& request);

    // ---- Station link
    asio::awaitable<Response> probe(Request& request);
    asio::awaitable<Response> connect(Request& request);
    asio::awaitable<Response> disconnect(Request& request);
    asio::awaitable<void> stop_upstream();
    asio::awaitable<void> upstream_loop();

    // ---- command relay
    asio::awaitable<void> command(Peer& peer, const boost::json::value& message);
    void unknown(const std::string& reason);
    void acknowledge(const boost::json::object& message);
    asio::awaitable<void> check_acknowledgement_timeout();

    // ---- spectator network
    asio::awaitable<boost::json::object> network_data();
    asio::awaitable<Response> network_status(Request& request);
    asio::awaitable<Response> select_network(Request& request);
    asio::awaitable<Response> settings(Request& request);
    asio::awaitable<Response> allow_firewall(Request& request);
    asio::awaitable<void> validate_sharing(std::optional<std::string> station_ip = std::nullopt);

    // ---- start-up, watchdog, clean-up
    asio::awaitable<void> startup();
    asio::awaitable<void> watchdog();
    asio::awaitable<void> watchdog_pass();
    asio::awaitable<void> cleanup();

private:
    void build_app();
    void draw_viewer_token();
    std::string station_host() const;
    // Work that may block, on a worker thread. The workers start with the first such work: a process that never
    // starts a thread keeps the C library's cheaper single-threaded paths (allocation, system calls).
    template <class Result>
    asio::awaitable<Result> run_blocking(std::function<Result()> work);
    // A question to the OS about its networks: on a worker thread only where it may take long.
    template <class Result>
    asio::awaitable<Result> ask_system(std::function<Result()> work);
    asio::awaitable<std::vector<boost::json::object>> discover_rows(std::string station_host);
    asio::awaitable<boost::json::value> firewall_state();
    asio::awaitable<void> upstream_worker();
    asio::awaitable<void> upstream_attempt();
    void report_failure(const char* where, std::exception_ptr error);
    void publish_state(const StationSocket& socket, double since_previous_state);
    asio::awaitable<void> run_check(std::size_t check, const char* name,
                                    std::function<asio::awaitable<void>()> work);

    BridgeEnvironment environment_;
    std::shared_ptr<Clock> clock_;
    std::array<bool, 3> watchdog_reported_{};
    std::uint64_t merged_states_ = 0;       // Station state messages merged so far
    std::uint64_t unpublished_states_ = 0;  // of them, merged since the last status went out
    std::optional<asio::thread_pool> blocking_;
};

}  // namespace pistavolo
