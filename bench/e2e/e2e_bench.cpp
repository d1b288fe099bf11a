// End-to-end benchmark of the real pistavolo-bridge program, inside the private network namespace of
// tests/netns/run. A fake Station on 10.88.0.2 floods state messages at fixed rates; the bridge runs as a child
// process with --lan-ip 10.77.0.1; the operator logs in from 127.0.0.1 as the management page does (probe, login,
// operator WebSocket) and 9 spectators read the session link from 10.77.0.2. Every state message carries a probe
// (a sequence number and the moment the Station sent it), and the Station and the clients share this process's
// steady clock, so the clients tell how much arrives and how late. Also measured: the bridge's CPU per message,
// its peak memory, its start-up time, and, as the floor, floor_relay (the cheapest correct relay, a program of its
// own measured the same way) with a Station and ten clients of its own; the two relays take turns of about a second
// through each rate, and every run prints bridge ÷ floor.
// Prints Markdown tables and the targets; ends by itself.
//
// Overload: the bridge pinned with taskset to one core, first sharing it with a busy loop (in a session of its
// own, so that each gets about half of the core), then alone on it; this process (the Station, the clients and
// the pacing) pinned to the other core. The Station sends 10000 states a second; one spectator reads only one
// message each 1 ms, a tenth of that rate.
//
// The Station writes its states compactly or with ", " and ": " (WRITING compact or spaced); by default each rate runs
// in both writings, one after the other, and each is reported on its own.
//
//   e2e_bench [seconds per rate, default 8] [WRITING: compact, spaced or both, default both]
//   e2e_bench overload [seconds per phase, default 10] [WRITING, default compact]
#include "support/bench_support.h"
#include "support/bridge_process.h"
#include "support/fake_station.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace pistavolo::bench;
using pistavolo::testing::BridgeProcess;
using pistavolo::testing::process_figures;

const std::vector<double> rates = {50, 1000, 10000};
constexpr int spectators = 9;
constexpr int starts = 20;
// After a rate, the messages still on their way are awaited until none has arrived for `quiet`, at most `drain`.
constexpr auto quiet = std::chrono::milliseconds(300);
constexpr auto drain = std::chrono::seconds(5);
constexpr auto idle_window = std::chrono::milliseconds(1500);
constexpr double turn_seconds = 1.0;  // the bridge and the floor relay take turns of about this length

constexpr const char* venue_address = "10.77.0.1";
constexpr const char* spectator_address = "10.77.0.2";
constexpr const char* station_address = "10.88.0.2";
constexpr unsigned short bridge_port = 8787;
constexpr unsigned short relay_port = 8788;
constexpr unsigned short first_start_port = 8800;  // a port of its own for each start-up measured
constexpr unsigned short first_floor_port = 8900;
// Under overload, the bridge on one core, the Station, the clients and the pacing on the other.
constexpr int relay_core = 0;
constexpr int bench_core = 1;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// ---- the bridge process from outside

// The one child program running at any moment. The bridge runs in a session of its own, so a Ctrl+C or the alarm
// would not reach it: the handler ends it before this process ends.
std::atomic<pid_t> running_child{0};

// A second one during the overload phase: the busy loop.
std::atomic<pid_t> busy_child_pid{0};

extern "C" void end_with_child(int signal_number) {
    if (pid_t child = running_child.load(); child > 0) kill(child, SIGKILL);
    if (pid_t child = busy_child_pid.load(); child > 0) kill(child, SIGKILL);
    constexpr char message[] = "e2e_bench: stopped by a signal (or its time ran out); its bridge is ended too\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(128 + signal_number);
}

// Starts `program`, known to the signal handler until the process object goes.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> arguments, const std::string& program)
        : process(std::move(arguments), program) {
        running_child = process.pid();
    }
    ~ChildProcess() { running_child = 0; }
    BridgeProcess process;
};

// A program built beside this one.
std::string sibling_program(const char* name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string bridge_program() { return sibling_program("pistavolo-bridge"); }

std::vector<std::string> bridge_arguments(unsigned short port) {
    return {"--lan-ip", venue_address, "--port", std::to_string(port)};
}

// The program in a session of its own, as an operator starts it from a terminal, with the same process id (setsid
// execs in place in a child that leads no group). With the scheduler's autogroups, a session shares the CPU with
// the other sessions as one: this keeps the bench's clients, which stand for other devices, from sharing one
// group's part with the bridge. Given a core, the program runs on that core only (taskset execs in place too).
std::unique_ptr<ChildProcess> start_in_own_session(const std::string& program, std::vector<std::string> arguments,
                                                   int core = -1) {
    arguments.insert(arguments.begin(), program);
    if (core < 0) return std::make_unique<ChildProcess>(std::move(arguments), "/usr/bin/setsid");
    arguments.insert(arguments.begin(), {"-c", std::to_string(core), "/usr/bin/setsid"});
    return std::make_unique<ChildProcess>(std::move(arguments), "/usr/bin/taskset");
}

// CPU seconds of every thread of the process, from the scheduler's nanosecond account (/proc's tick counts are
// too coarse for a few hundred messages).
double process_cpu(pid_t pid) {
    double seconds = 0;
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) seconds += nanoseconds / 1e9;
    }
    return seconds;
}

// Resident memory of the process in MiB, as "anonymous (heap, stacks) + file-backed (code and libraries)".
std::string resident_split(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double anonymous = 0, file = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) anonymous = std::stod(line.substr(8)) / 1024;
        if (line.rfind("RssFile:", 0) == 0) file = std::stod(line.substr(8)) / 1024;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f anonymous + %.1f file", anonymous, file);
    return text;
}

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
bool accepts_connections(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

struct Startup {
    std::vector<double> to_listening_ms;   // spawn to the first accepted connection on the loopback port
    std::vector<double> to_ready_line_ms;  // spawn to the printed "Ctrl+C" line
};

// Both times from the same starts of `program` given `arguments` for a port: a thread tries to connect every 0.2 ms
// while this one reads the output. Every start on a port of its own, so that no connection left in TIME_WAIT
// stands in the way.
Startup measure_startup(const std::string& program,
                        const std::function<std::vector<std::string>(unsigned short)>& arguments,
                        unsigned short first_port) {
    Startup result;
    for (int n = 0; n < starts; ++n) {
        const auto port = static_cast<unsigned short>(first_port + n);
        const auto spawned = Clock::now();
        ChildProcess child(arguments(port), program);
        auto& bridge = child.process;
        auto listening = std::async(std::launch::async, [port, spawned] {
            while (!accepts_connections(port) && milliseconds_since(spawned) < 5000) usleep(200);
            return milliseconds_since(spawned);
        });
        require(bridge.wait_for_output("Ctrl+C", 5), "the bridge printed no Ctrl+C line");
        result.to_ready_line_ms.push_back(milliseconds_since(spawned));
        result.to_listening_ms.push_back(listening.get());
        require(result.to_listening_ms.back() < 5000, "the bridge did not start listening");
    }
    return result;
}

// ---- the operator's management requests, as the page sends them

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

HttpAnswer manage(const std::string& admin_token, const std::string& route, const json::object& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_port));
    const std::string host = "127.0.0.1:" + std::to_string(bridge_port);
    http::request<http::string_body> request(http::verb::post, "/manage/" + admin_token + route, 11);
    request.set(http::field::host, host);
    request.set(http::field::origin, "http://" + host);
    request.set(http::field::content_type, "application/json");
    request.body() = json::serialize(body);
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), response.body()};
}

// ---- the floor: the cheapest correct relay (floor_relay), a program of its own between the same Station and clients

std::unique_ptr<ChildProcess> start_floor_relay(const pistavolo::testing::FakeStation& station) {
    const auto authority = station.base().substr(std::string_view("http://").size());
    const auto colon = authority.rfind(':');
    // The Station's credentials go through the environment, never onto a command line.
    setenv("PISTAVOLO_FLOOR_AUTHORIZATION", station.authorization().c_str(), 1);
    auto child = start_in_own_session(sibling_program("floor_relay"),
                                      {std::to_string(relay_port), authority.substr(0, colon),
                                       authority.substr(colon + 1)});
    unsetenv("PISTAVOLO_FLOOR_AUTHORIZATION");
    require(child->process.wait_for_output("Ctrl+C"), "the floor relay did not start");
    return child;
}

// ---- the Station's messages

// How the fake Station writes its JSON: compact, as the bridge's own writer does, or with ", " between members and
// ": " after keys, as common JSON libraries do by default.
enum class Writing { compact, spaced };
Writing station_writing = Writing::compact;

const char* name(Writing writing) {
    return writing == Writing::compact ? "compact" : "spaced";
}

std::string written(const json::object& object) {
    const auto compact = json::serialize(object);
    if (station_writing == Writing::compact) return compact;
    std::string spaced;
    bool in_string = false;
    for (std::size_t n = 0; n < compact.size(); ++n) {
        const char c = compact[n];
        spaced += c;
        if (in_string) {
            if (c == '\\') spaced += compact[++n];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            spaced += ' ';
        }
    }
    return spaced;
}

// A full state as the Station sends it when a run is on; later messages carry only what changes.
std::string full_state() {
    return written(json::object{
        {"time", 0},           {"run_state", "running"}, {"faults", 1},           {"refusals", 0},
        {"eliminated", false}, {"countdown", 0},         {"course_walk", false},  {"p1_enable", false},
        {"p2_enable", false},  {"p1_time", 0},           {"p2_time", 0},          {"command_protocol", 1},
        {"control_role", "operator"}, {probe_key, probe(0)}});
}

std::string state_update(std::uint64_t sequence) {
    return written(json::object{{"time", sequence}, {probe_key, probe(sequence)}});
}

// ---- one rate, as the clients saw it

struct RateResult {
    double rate = 0;
    Pacing pacing;
    Delivery share;
    std::vector<std::uint64_t> delivered;  // per client, the operator first
    double p50_ms = NAN, p99_ms = NAN, max_ms = NAN, operator_p50_ms = NAN, operator_p99_ms = NAN;
    double slow_p99_ms = NAN, slow_max_ms = NAN;  // the slow readers' age of what they read
    bool final_everywhere = false;               // every client's newest probe is the last one sent
    double relay_cpu = 0;    // seconds: the bridge process, or the floor relay's
    double clients_cpu = 0;  // seconds: the clients' loop, pacing included
    double bench_cpu = 0;    // seconds: this whole process (Station, clients, pacing)
    double peak_mib = NAN;
    double cpu_ms_per_1000() const { return relay_cpu * 1e6 / static_cast<double>(pacing.made); }
};

class Clients {
public:
    explicit Clients(asio::io_context& io) : io_(io) {}

    void add(const WebSocketPlace& place, int opening_messages, bool is_operator) {
        auto& histogram = is_operator ? operator_latencies_ : spectator_latencies_;
        list.push_back(std::make_unique<ProbeClient>(io_, place, histogram, opening_messages));
    }
    // A spectator that reads one message each `interval`, with latencies of its own.
    void add_slow(const WebSocketPlace& place, int opening_messages, std::chrono::microseconds interval) {
        list.push_back(std::make_unique<ProbeClient>(io_, place, slow_latencies_, opening_messages));
        list.back()->read_interval = interval;
    }
    void start_receiving() {
        on_loop(io_, [this] {
            for (auto& client : list) client->start_receiving();
        });
    }

    // Sends `rate` state messages per second for `seconds` from the Station and tallies what the clients got;
    // `relay_cpu` tells the CPU seconds used so far by whatever relays them.
    RateResult run_rate(pistavolo::testing::FakeStation& station, std::uint64_t& sequence, double rate,
                        double seconds, const std::function<double()>& relay_cpu) {
        begin_rate(rate, sequence);
        run_turn(station, sequence, seconds, relay_cpu);
        return end_rate();
    }

    // A rate in turns, between which another relay may take turns of its own on its own Station: begin_rate, then
    // run_turn as often as wanted, then end_rate for the whole. Only the turns count: messages, CPU and latencies.
    void begin_rate(double rate, std::uint64_t sequence) {
        current_ = RateResult{};
        current_.rate = rate;
        last_sent_ = sequence;
        on_loop(io_, [&] {
            spectator_latencies_.clear();
            operator_latencies_.clear();
            slow_latencies_.clear();
            for (auto& client : list) client->begin_rate(sequence + 1);
        });
    }

    void run_turn(pistavolo::testing::FakeStation& station, std::uint64_t& sequence, double seconds,
                  const std::function<double()>& relay_cpu) {
        const double clients_before = on_loop(io_, [] { return thread_cpu(); });
        const double relay_before = relay_cpu();
        const double bench_before = process_cpu(getpid());
        const auto pacing = asio::co_spawn(io_, pace(current_.rate, seconds, [&station, &sequence] {
                                               station.push(state_update(++sequence));
                                           }), asio::use_future).get();
        last_sent_ = sequence;
        wait_for_quiet();
        current_.relay_cpu += relay_cpu() - relay_before;
        current_.bench_cpu += process_cpu(getpid()) - bench_before;
        current_.clients_cpu += on_loop(io_, [] { return thread_cpu(); }) - clients_before;
        current_.pacing.scheduled += pacing.scheduled;
        current_.pacing.made += pacing.made;
        current_.pacing.seconds += pacing.seconds;
        current_.pacing.worst_lag_ms = std::max(current_.pacing.worst_lag_ms, pacing.worst_lag_ms);
    }

    RateResult end_rate() {
        auto result = current_;
        on_loop(io_, [&] {
            for (auto& client : list) result.delivered.push_back(client->delivered);
            result.p50_ms = spectator_latencies_.percentile_ms(0.50);
            result.p99_ms = spectator_latencies_.percentile_ms(0.99);
            result.max_ms = spectator_latencies_.percentile_ms(1.0);
            result.operator_p50_ms = operator_latencies_.percentile_ms(0.50);
            result.operator_p99_ms = operator_latencies_.percentile_ms(0.99);
            result.slow_p99_ms = slow_latencies_.percentile_ms(0.99);
            result.slow_max_ms = slow_latencies_.percentile_ms(1.0);
            result.final_everywhere = std::all_of(list.begin(), list.end(), [&](const auto& client) {
                return client->last_sequence == last_sent_;
            });
        });
        result.share = delivery(result.delivered, result.pacing.made, result.pacing.scheduled);
        return result;
    }

    // Waits until the clients' counts stop growing.
    void wait_for_quiet() {
        const auto given_up = Clock::now() + drain;
        std::uint64_t before = UINT64_MAX;
        for (;;) {
            auto now = on_loop(io_, [this] {
                std::uint64_t total = 0;
                for (auto& client : list) total += client->delivered;
                return total;
            });
            if (now == before || Clock::now() > given_up) return;
            before = now;
            std::this_thread::sleep_for(quiet);
        }
    }

    // Why connections ended during the run, if any did.
    std::vector<std::string> dropped() {
        return on_loop(io_, [this] {
            std::vector<std::string> reasons;
            for (auto& client : list) {
                if (!client->ended.empty()) reasons.push_back(client->ended);
            }
            return reasons;
        });
    }

    std::vector<std::unique_ptr<ProbeClient>> list;

private:
    asio::io_context& io_;
    LatencyHistogram spectator_latencies_;  // written on the client loop only
    LatencyHistogram operator_latencies_;
    LatencyHistogram slow_latencies_;
    RateResult current_;           // the rate under way, summed over its turns
    std::uint64_t last_sent_ = 0;  // the newest probe this set's Station sent
};

// A thread running `io` until stop() or destruction.
class RunningLoop {
public:
    RunningLoop(asio::io_context& io, const char* name)
        : io_(io), work_(asio::make_work_guard(io)), thread_(loop_thread(io, name)) {}
    ~RunningLoop() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        io_.stop();
        thread_.join();
    }

private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

bool wait_until(const std::function<bool()>& condition, double seconds = 10) {
    const auto start = Clock::now();
    while (!condition()) {
        if (milliseconds_since(start) > seconds * 1000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The admin token from the operator line; never printed.
std::string admin_token(const std::string& output) {
    const std::string marker = "/manage/";
    auto at = output.find(marker);
    require(at != std::string::npos, "the bridge printed no operator line");
    auto start = at + marker.size();
    return output.substr(start, output.find('\n', start) - start);
}

// Probe, confirm and log in, as the management page does, and give the Station's first full state.
void log_in(const std::string& token, pistavolo::testing::FakeStation& station) {
    const auto probed = manage(token, "/probe", {{"url", station.base()}});
    require(probed.status == 200, "probe answered " + std::to_string(probed.status) + ": " + probed.body);
    const auto login = manage(token, "/connect",
                              {{"probe", json::parse(probed.body).at("probe")},
                               {"confirmed", true},
                               {"username", "operator"},
                               {"password", "s3cret:word"}});
    require(login.status == 200, "login answered " + std::to_string(login.status) + ": " + login.body);
    require(wait_until([&] { return station.open_sockets() == 1; }), "the bridge did not open the upstream");
    station.push(full_state());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The operator's window on loopback; the session link's WebSocket path, from its hello.
std::string add_operator(Clients& clients, const std::string& token) {
    clients.add({"127.0.0.1", bridge_port, "/manage/" + token + "/ws", {}}, 2, true);
    const auto session_url =
        std::string(json::parse(clients.list.back()->opening.front()).at("session_url").as_string());
    return session_url.substr(session_url.find("/session/")) + "/ws";
}

// ---- overload: the bridge on a core of its own or on half of one

// Spins for ever; started pinned to the bridge's core, in a session of its own, so that the scheduler gives it
// and the bridge half of that core each.
[[noreturn]] void spin() {
    alarm(150);
    volatile std::uint64_t turns = 0;
    for (;;) turns = turns + 1;
}

void pin_to_core(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    require(sched_setaffinity(pid, sizeof set, &set) == 0, "cannot pin to core " + std::to_string(core));
}

struct OverloadPhase {
    const char* name;
    bool busy;
    RateResult result;
};

int run_overload(double seconds) {
    constexpr double rate = 10000;
    // This process (the Station, the clients and the pacing) on the other core; its threads inherit it.
    pin_to_core(0, bench_core);
    asio::io_context io;
    pistavolo::testing::FakeStation station(station_address, 0);
    Clients clients(io);
    RunningLoop loop(io, "clients");
    std::uint64_t sequence = 0;

    auto child = start_in_own_session(bridge_program(), bridge_arguments(bridge_port), relay_core);
    auto& bridge = child->process;
    require(bridge.wait_for_output("Ctrl+C"), "the bridge did not start");
    const auto token = admin_token(bridge.stdout_text);
    log_in(token, station);
    const auto session_path = add_operator(clients, token);
    for (int n = 0; n < spectators - 1; ++n) {
        clients.add({venue_address, bridge_port, session_path, spectator_address}, 2, false);
    }
    // One spectator reads at a tenth of the Station's rate, as a phone on weak Wi-Fi.
    const auto slow_interval = std::chrono::microseconds(static_cast<long>(10 * 1e6 / rate));
    clients.add_slow({venue_address, bridge_port, session_path, spectator_address}, 2, slow_interval);
    clients.start_receiving();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = bridge.pid();

    std::vector<OverloadPhase> phases{{"half a core: a busy loop shares the bridge's core", true, {}},
                                      {"a core of its own", false, {}}};
    for (auto& phase : phases) {
        std::unique_ptr<BridgeProcess> busy;
        if (phase.busy) {
            busy = std::make_unique<BridgeProcess>(std::vector<std::string>{"-c", std::to_string(relay_core),
                                                                            "/usr/bin/setsid",
                                                                            sibling_program("e2e_bench"), "busy"},
                                                   "/usr/bin/taskset");
            busy_child_pid = busy->pid();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        phase.result = clients.run_rate(station, sequence, rate, seconds, [pid] { return process_cpu(pid); });
        if (busy) {
            busy->signal(SIGKILL);
            busy->finish();
            busy_child_pid = 0;
        }
    }
    const auto dropped = clients.dropped();
    bridge.signal(SIGTERM);
    const int bridge_exit = bridge.finish();
    child.reset();
    loop.stop();

    std::printf("Overload: %.0f state messages/s for %g s; the bridge pinned to core %d, the Station, the clients "
                "and the pacing to core %d; the operator, %d spectators reading everything and one reading one "
                "message each %.1f ms\n\n",
                rate, seconds, relay_core, bench_core, spectators - 1,
                std::chrono::duration<double, std::milli>(slow_interval).count());
    std::printf("| bridge's share | sent /s | statuses received, min / mean of sent | final state at every client | "
                "spectators p50 ms | p99 ms | max ms | operator p50 ms | slow spectator p99 / max ms | bridge CPU ms "
                "per 1000 sent |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& phase : phases) {
        const auto& r = phase.result;
        std::printf("| %s | %.0f | %.1f%% / %.1f%% | %s | %.3f | %.3f | %.2f | %.3f | %.1f / %.1f | %.1f |\n",
                    phase.name, static_cast<double>(r.pacing.made) / r.pacing.seconds, 100 * r.share.min,
                    100 * r.share.mean, r.final_everywhere ? "yes" : "NO", r.p50_ms, r.p99_ms, r.max_ms,
                    r.operator_p50_ms, r.slow_p99_ms, r.slow_max_ms, r.cpu_ms_per_1000());
    }
    const auto& half = phases[0].result;
    const auto& own = phases[1].result;
    const double slow_worst = std::max(half.slow_max_ms, own.slow_max_ms);
    std::printf("\nTargets: half a core p99 <= 50 ms (%.2f): %s, final state everywhere: %s; a core of its own p99 "
                "<= 10 ms (%.2f): %s; the slow spectator's newest state never more than 1 s old (worst %.1f ms): "
                "%s\n",
                half.p99_ms, verdict(half.p99_ms <= 50), verdict(half.final_everywhere), own.p99_ms,
                verdict(own.p99_ms <= 10), slow_worst, verdict(slow_worst <= 1000));
    for (const auto& reason : dropped) std::printf("warning: a client lost its connection: %s\n", reason.c_str());
    if (bridge_exit != 0) std::printf("warning: the bridge ended with status %d\n", bridge_exit);
    return 0;
}

// ---- the report

std::pair<double, double> median_and_worst(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

std::vector<Writing> writings_named(std::string_view name) {
    if (name == "compact") return {Writing::compact};
    if (name == "spaced") return {Writing::spaced};
    if (name == "both") return {Writing::compact, Writing::spaced};
    return {};
}

void print_rates(const char* title, const std::vector<RateResult>& results) {
    std::printf("\n%s\n\n", title);
    std::printf("| rate /s | sent /s | every client received: min / mean of sent, min of offered | spectators p50 ms | "
                "p99 ms | max ms | operator p50 ms | relay CPU ms per 1000 | clients' loop CPU ms per 1000 | "
                "peak RSS MiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        const double made = static_cast<double>(r.pacing.made);
        char peak[16] = "-";  // no relay process
        if (!std::isnan(r.peak_mib)) std::snprintf(peak, sizeof peak, "%.1f", r.peak_mib);
        std::printf("| %.0f | %.0f | %.1f%% / %.1f%%, %.1f%% | %.3f | %.3f | %.2f | %.3f | %.1f | %.1f | %s |\n",
                    r.rate, made / r.pacing.seconds, 100 * r.share.min, 100 * r.share.mean,
                    100 * r.share.of_scheduled_min, r.p50_ms, r.p99_ms, r.max_ms, r.operator_p50_ms,
                    r.cpu_ms_per_1000(), r.clients_cpu * 1e6 / made, peak);
    }
    std::printf("\nPer client (operator first), share of what was sent; worst lag of the Station's schedule; CPU of "
                "this whole process (Station, clients, pacing):\n");
    for (const auto& r : results) {
        std::printf("- %.0f/s:", r.rate);
        for (auto count : r.delivered) {
            std::printf(" %.1f%%", 100.0 * static_cast<double>(count) / static_cast<double>(r.pacing.made));
        }
        std::printf("; lag %.2f ms; this process %.1f ms per 1000\n", r.pacing.worst_lag_ms,
                    r.bench_cpu * 1e6 / static_cast<double>(r.pacing.made));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "busy") spin();
    if (mode == "overload") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
        const auto writings = writings_named(argc > 3 ? argv[3] : "compact");
        if (!(seconds > 0 && seconds <= 30) || writings.size() != 1) {
            std::fprintf(stderr, "usage: e2e_bench overload [seconds, up to 30] [compact|spaced]\n");
            return 2;
        }
        station_writing = writings.front();
        for (int signal_number : {SIGALRM, SIGINT, SIGTERM}) std::signal(signal_number, end_with_child);
        alarm(150);
        try {
            return run_overload(seconds);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "e2e_bench: %s (run it inside tests/netns/run, as scripts/bench does)\n", error.what());
            return 1;
        }
    }
    const double seconds_per_rate = argc > 1 ? std::atof(argv[1]) : 8.0;
    const auto writings = writings_named(argc > 2 ? argv[2] : "both");
    if (!(seconds_per_rate > 0 && seconds_per_rate <= 10) || writings.empty()) {
        std::fprintf(stderr, "usage: e2e_bench [seconds per rate, up to 10] [compact|spaced|both]\n");
        return 2;
    }
    for (int signal_number : {SIGALRM, SIGINT, SIGTERM}) std::signal(signal_number, end_with_child);
    // A hang ends the run instead of holding a shared machine.
    alarm(100 + 80 * static_cast<unsigned>(writings.size()));
    station_writing = writings.front();
    try {
        const auto startup = measure_startup(bridge_program(), bridge_arguments, first_start_port);
        const auto startup_floor = measure_startup(
            sibling_program("listen_floor"), [](unsigned short port) { return std::vector{std::to_string(port)}; },
            first_floor_port);

        // Each Station (the bridge's and the floor relay's) on a thread of its own, as a device of its own; the
        // pacing and every client on one loop and thread. Declared in this order so that the loop stops first,
        // before anything it serves goes away, on every way out.
        asio::io_context io;
        pistavolo::testing::FakeStation station(station_address, 0);
        pistavolo::testing::FakeStation floor_station(station_address, 0);
        Clients clients(io);
        Clients relay_clients(io);
        Clients direct_clients(io);
        RunningLoop loop(io, "clients");
        std::uint64_t sequence = 0;

        // The bridge as the operator starts it, idle.
        auto child = start_in_own_session(bridge_program(), bridge_arguments(bridge_port));
        auto* bridge = &child->process;
        require(bridge->wait_for_output("Ctrl+C"), "the bridge did not start");
        const auto token = admin_token(bridge->stdout_text);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto idle = process_figures(bridge->pid());
        const auto idle_split = resident_split(bridge->pid());

        log_in(token, station);
        const auto session_path = add_operator(clients, token);
        for (int n = 0; n < spectators; ++n) {
            clients.add({venue_address, bridge_port, session_path, spectator_address}, 2, false);
        }
        const auto status_bytes = clients.list.front()->opening.back().size();
        clients.start_receiving();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto connected = process_figures(bridge->pid());
        const auto connected_split = resident_split(bridge->pid());
        const pid_t pid = bridge->pid();

        // What the bridge costs with nothing to relay: a fresh state, then 1.5 s of silence (not yet stale).
        station.push(state_update(sequence));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double idle_cpu_before = process_cpu(pid);
        std::this_thread::sleep_for(idle_window);
        const double idle_cpu_ms_per_second =
            (process_cpu(pid) - idle_cpu_before) * 1000 / std::chrono::duration<double>(idle_window).count();

        // The floor: the cheapest correct relay, on a Station of its own, with ten clients of its own.
        auto floor_child = start_floor_relay(floor_station);
        const pid_t floor_pid = floor_child->process.pid();
        require(wait_until([&] { return floor_station.open_sockets() == 1; }),
                "the floor relay did not reach the Station");
        relay_clients.add({"127.0.0.1", relay_port, "/", {}}, 1, true);
        for (int n = 0; n < spectators; ++n) {
            relay_clients.add({venue_address, relay_port, "/", spectator_address}, 1, false);
        }
        relay_clients.start_receiving();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto floor_connected = process_figures(floor_pid);

        // Each rate in turns of about a second, the bridge's and the floor's alternating (bridge first, then floor
        // first), so that both meet the machine as it is at the same moments: what the host does meanwhile moves
        // both figures alike.
        const int turns = std::max(1, static_cast<int>(std::lround(seconds_per_rate / turn_seconds)));
        const auto bridge_cpu = [pid] { return process_cpu(pid); };
        const auto floor_cpu = [floor_pid] { return process_cpu(floor_pid); };
        // Per writing, per rate.
        std::vector<std::vector<RateResult>> bridged_by(writings.size()), floor_by(writings.size());
        for (std::size_t w = 0; w < writings.size(); ++w) {
            station_writing = writings[w];
            auto& bridged = bridged_by[w];
            auto& floor = floor_by[w];
            for (double rate : rates) {
                reset_peak_memory(std::to_string(pid));
                reset_peak_memory(std::to_string(floor_pid));
                clients.begin_rate(rate, sequence);
                relay_clients.begin_rate(rate, sequence);
                for (int turn = 0; turn < turns; ++turn) {
                    const bool bridge_first = turn % 2 == 0;
                    for (int side = 0; side < 2; ++side) {
                        if ((side == 0) == bridge_first) {
                            clients.run_turn(station, sequence, seconds_per_rate / turns, bridge_cpu);
                        } else {
                            relay_clients.run_turn(floor_station, sequence, seconds_per_rate / turns, floor_cpu);
                        }
                    }
                }
                bridged.push_back(clients.end_rate());
                bridged.back().peak_mib = mib(process_figures(pid).peak_resident_kib);
                floor.push_back(relay_clients.end_rate());
                floor.back().peak_mib = mib(process_figures(floor_pid).peak_resident_kib);
            }
        }
        const auto after_rates = process_figures(pid);
        const auto bridge_dropped = clients.dropped();
        const auto relay_dropped = relay_clients.dropped();
        bridge->signal(SIGTERM);
        const int bridge_exit = bridge->finish();
        child.reset();
        floor_child->process.signal(SIGTERM);
        floor_child->process.finish();
        floor_child.reset();

        // No relay: the ten clients read the Station's own WebSocket. The first one's latency is the one hop that a
        // relay adds to; the other nine show what ten readers on one thread cost with nothing between them.
        require(wait_until([&] { return station.open_sockets() == 0; }), "the bridge left its upstream open");
        const auto station_authority = station.base().substr(std::string_view("http://").size());
        const auto station_port = static_cast<unsigned short>(
            std::stoi(station_authority.substr(station_authority.rfind(':') + 1)));
        for (int n = 0; n <= spectators; ++n) {
            direct_clients.add({station_address, station_port, "/timerws", {}, station.authorization()}, 0, n == 0);
        }
        direct_clients.start_receiving();
        require(wait_until([&] { return station.open_sockets() == direct_clients.list.size(); }),
                "the direct clients did not reach the Station");
        std::vector<std::vector<RateResult>> direct_by(writings.size());
        for (std::size_t w = 0; w < writings.size(); ++w) {
            station_writing = writings[w];
            for (double rate : rates) {
                direct_by[w].push_back(
                    direct_clients.run_rate(station, sequence, rate, seconds_per_rate, [] { return 0.0; }));
            }
        }
        const auto direct_dropped = direct_clients.dropped();

        loop.stop();

        // ---- report
        std::printf("End to end: the pistavolo-bridge program, a fake Station on %s, the operator on 127.0.0.1 and "
                    "%d spectators from %s; %g s per rate; a status message holds %zu bytes\n",
                    station_address, spectators, spectator_address, seconds_per_rate, status_bytes);

        const auto [listening_median, listening_worst] = median_and_worst(startup.to_listening_ms);
        const auto [line_median, line_worst] = median_and_worst(startup.to_ready_line_ms);
        const auto [floor_median, floor_worst] = median_and_worst(startup_floor.to_listening_ms);
        double peak = mib(connected.peak_resident_kib);
        for (const auto& bridged : bridged_by) {
            for (const auto& r : bridged) peak = std::max(peak, r.peak_mib);
        }
        const auto rate_index = [](double rate) {
            return static_cast<std::size_t>(std::find(rates.begin(), rates.end(), rate) - rates.begin());
        };
        const auto at_1000 = rate_index(1000);

        for (std::size_t w = 0; w < writings.size(); ++w) {
            station_writing = writings[w];
            const auto& bridged = bridged_by[w];
            const auto& floor = floor_by[w];
            const auto& direct = direct_by[w];
            std::printf("\n## The Station writing %s JSON (a state message holds %zu bytes)\n", name(writings[w]),
                        state_update(sequence).size());
            print_rates("Through pistavolo-bridge (relay CPU: the whole bridge process)", bridged);
            print_rates("Floor: floor_relay (one thread, Beast handshakes, one read, the status framed once, 10 "
                        "non-blocking sends)", floor);
            print_rates("No relay: the 10 clients on the Station's own WebSocket (\"operator\": the first one; nothing "
                        "relays, so no relay CPU)", direct);
            std::printf("\nAdded by the relay, p50 / p99 ms: spectators through it minus the first direct client (the "
                        "one hop), and minus the 9 other direct clients (the same ten readers, nothing between), same "
                        "rate:\n");
            for (std::size_t n = 0; n < rates.size(); ++n) {
                const auto& one_hop = direct[n];
                std::printf("- %.0f/s: pistavolo-bridge %.3f / %.3f and %.3f / %.3f; floor relay %.3f / %.3f and "
                            "%.3f / %.3f\n",
                            rates[n], bridged[n].p50_ms - one_hop.operator_p50_ms,
                            bridged[n].p99_ms - one_hop.operator_p99_ms, bridged[n].p50_ms - one_hop.p50_ms,
                            bridged[n].p99_ms - one_hop.p99_ms, floor[n].p50_ms - one_hop.operator_p50_ms,
                            floor[n].p99_ms - one_hop.operator_p99_ms, floor[n].p50_ms - one_hop.p50_ms,
                            floor[n].p99_ms - one_hop.p99_ms);
            }

            // The bridge against the floor, same run: the figures to hold it to.
            std::printf("\nBridge ÷ floor relay, same run, %s (CPU per message, spectators' p50):\n",
                        name(writings[w]));
            for (std::size_t n = 0; n < rates.size(); ++n) {
                std::printf("- %.0f/s: CPU %.1f / %.1f ms per 1000 = %.2f; p50 %.3f / %.3f ms = %.2f\n", rates[n],
                            bridged[n].cpu_ms_per_1000(), floor[n].cpu_ms_per_1000(),
                            bridged[n].cpu_ms_per_1000() / floor[n].cpu_ms_per_1000(), bridged[n].p50_ms,
                            floor[n].p50_ms, bridged[n].p50_ms / floor[n].p50_ms);
            }
            const auto cpu_ratio = [&](double rate) {
                const auto n = rate_index(rate);
                return bridged[n].cpu_ms_per_1000() / floor[n].cpu_ms_per_1000();
            };
            const double p50_ratio = bridged[at_1000].p50_ms / floor[at_1000].p50_ms;
            std::printf("Targets against the floor, %s: CPU per message <= 1.3x at 50/s (%.2f): %s, at 1000/s (%.2f): "
                        "%s; spectators' p50 <= 1.2x at 1000/s (%.2f): %s; peak RSS with 10 clients <= 8 MiB (%.1f): "
                        "%s\n",
                        name(writings[w]), cpu_ratio(50), verdict(cpu_ratio(50) <= 1.3), cpu_ratio(1000),
                        verdict(cpu_ratio(1000) <= 1.3), p50_ratio, verdict(p50_ratio <= 1.2), peak,
                        verdict(peak <= 8));
            const auto& at_10000 = bridged.back();
            const double added_p50 = bridged[at_1000].p50_ms - direct[at_1000].operator_p50_ms;
            std::printf("Targets, %s: at 1000/s added p50 < 0.1 ms (%.3f): %s; p99 < 0.5 ms (%.3f): %s; "
                        "CPU per 1000 messages < 30 ms (",
                        name(writings[w]), added_p50, verdict(added_p50 < 0.1), bridged[at_1000].p99_ms,
                        verdict(bridged[at_1000].p99_ms < 0.5));
            for (const auto& r : bridged) {
                std::printf("%s%.0f/s %.1f: %s", &r == &bridged.front() ? "" : "; ", r.rate, r.cpu_ms_per_1000(),
                            verdict(r.cpu_ms_per_1000() < 30));
            }
            std::printf("); every client >= 90%% at 10000/s offered (%.1f%%): %s\n",
                        100 * at_10000.share.of_scheduled_min, verdict(at_10000.share.of_scheduled_min >= 0.9));
        }

        std::printf("\n## Both writings\n\nStart-up, %d starts each: spawn to first accepted connection: median %.1f "
                    "ms, worst %.1f ms; spawn to the \"Ctrl+C\" line: median %.1f ms, worst %.1f ms\n",
                    starts, listening_median, listening_worst, line_median, line_worst);
        std::printf("Start-up floor (listen_floor: two listeners and the line, nothing else): spawn to first accepted "
                    "connection: median %.1f ms, worst %.1f ms\n",
                    floor_median, floor_worst);
        std::printf("Bridge memory (MiB): idle RSS %.1f, peak %.1f; with the Station linked and 10 clients RSS %.1f, "
                    "peak %.1f; peak during the rates %.1f; RSS after the rates %.1f. Descriptors: idle %ld, "
                    "10 clients %ld\n",
                    mib(idle.resident_kib), mib(idle.peak_resident_kib), mib(connected.resident_kib),
                    mib(connected.peak_resident_kib), peak, mib(after_rates.resident_kib), idle.open_descriptors,
                    connected.open_descriptors);
        std::printf("Bridge RSS split (MiB): idle %s; with 10 clients %s\n", idle_split.c_str(),
                    connected_split.c_str());
        std::printf("Bridge CPU while linked, 10 clients, nothing to relay: %.2f ms per second\n",
                    idle_cpu_ms_per_second);
        std::printf("Bridge exit status after SIGTERM: %d\n", bridge_exit);
        std::printf("Floor relay memory (MiB): RSS with the Station and 10 clients %.1f\n",
                    mib(floor_connected.resident_kib));
        std::printf("Targets: peak RSS with 10 clients < 10 MiB (%.1f): %s; start-up < 30 ms (median %.1f, worst "
                    "%.1f): %s\n",
                    peak, verdict(peak < 10), listening_median, listening_worst, verdict(listening_worst < 30));
        for (const auto& reason : bridge_dropped) {
            std::printf("warning: a bridge client lost its connection: %s\n", reason.c_str());
        }
        for (const auto& reason : relay_dropped) {
            std::printf("warning: a relay client lost its connection: %s\n", reason.c_str());
        }
        for (const auto& reason : direct_dropped) {
            std::printf("warning: a direct client lost its connection: %s\n", reason.c_str());
        }
        if (bridge_exit != 0) std::printf("warning: the bridge ended with status %d\n", bridge_exit);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "e2e_bench: %s (run it inside tests/netns/run, as scripts/bench does)\n", error.what());
        return 1;
    }
}
