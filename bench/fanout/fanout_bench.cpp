// Fanout benchmark: a bridge on a thread of its own serves one operator and nine spectators over loopback
// WebSockets while status broadcasts are driven on its loop at fixed rates. Every status message carries, in
// the snapshot's probe, a sequence number and the moment it was broadcast, so the clients can tell how much
// arrives and how late. Prints a Markdown table and the targets; ends by itself.
//
//   fanout_bench [seconds per rate, default 4] [one rate only, for profiling]
#include "server/bridge.h"
#include "support/bench_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using pistavolo::Bridge;
using namespace pistavolo::bench;

const std::vector<double> standard_rates = {50, 1000, 10000};
constexpr int spectators = 9;
constexpr auto drain = std::chrono::milliseconds(300);  // for the last messages to arrive after a rate ends

struct Memory {
    double resident_mib = 0;
    double peak_mib = 0;
    double heap_mib = 0;  // bytes in use by malloc, every thread's arena
};

Memory memory() {
    Memory result;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        auto mib = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
        if (line.rfind("VmRSS:", 0) == 0) result.resident_mib = mib();
        if (line.rfind("VmHWM:", 0) == 0) result.peak_mib = mib();
    }
    result.heap_mib = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
    return result;
}

// ---- the bridge, served on 127.0.0.1 by the real HTTP front on a thread of its own

class BridgeHost {
public:
    BridgeHost() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
        pistavolo::BridgeEnvironment environment;
        environment.executor = io.get_executor();
        bridge = std::make_unique<Bridge>(std::vector<std::string>{}, port, 10, false, false,
                                          pistavolo::OpenSettingsHook{}, std::move(environment));
        server = std::make_unique<pistavolo::HttpServer>(io, bridge->app);
        server->adopt(std::move(acceptor));
        asio::co_spawn(io, server->run(), asio::detached);
        thread_ = loop_thread(io, "bridge");
    }
    ~BridgeHost() { stop(); }

    // Stops the server (every client is closed with 1001) and waits for the loop to run dry.
    void stop() {
        if (!thread_.joinable()) return;
        asio::post(io, [this] { server->stop(); });
        thread_.join();
    }

    asio::io_context io;
    unsigned short port = 0;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<pistavolo::HttpServer> server;

private:
    std::thread thread_;
};

// What the Station would have merged: the fields a run shows, and the probe.
void make_station_live(Bridge& bridge) {
    bridge.info.assign({{"role", "Station"}, {"hardware", "K310"}, {"firmware", "1.4.2"},
                        {"device_id", "K310-00A1B2C3"}, {"boot_id", "5f0c2d9e"}});
    bridge.snapshot.assign({{"time", 0},            {"run_state", "running"}, {"faults", 1},
                            {"refusals", 0},        {"eliminated", false},    {"countdown", 0},
                            {"course_walk", false}, {"p1_enable", false},     {"p2_enable", false},
                            {"p1_time", 0},         {"p2_time", 0},           {"command_protocol", 1},
                            {"control_role", "operator"}, {probe_key, nullptr}});
    bridge.link = "connected";
}

struct Drive {
    std::uint64_t first = 0;  // sequence numbers broadcast, first..last
    std::uint64_t last = 0;
    Pacing pacing;
    double cpu = 0;           // bridge thread, broadcasting and sending
    std::uint64_t count() const { return last + 1 - first; }
    double cpu_ms_per_1000() const { return cpu * 1e6 / static_cast<double>(count()); }
};

// Broadcasts at `rate` per second for `seconds` on the bridge's loop.
asio::awaitable<Drive> drive(Bridge& bridge, std::uint64_t& sequence, double rate, double seconds) {
    Drive result;
    result.first = sequence + 1;
    const double cpu_before = thread_cpu();
    result.pacing = co_await pace(rate, seconds, [&bridge, &sequence] {
        ++sequence;
        bridge.snapshot.set("time", sequence);
        bridge.snapshot.set(probe_key, probe(sequence));
        bridge.last_snapshot = bridge.clock().now();
        bridge.broadcast();
    });
    result.last = sequence;
    // The senders finish the last messages inside the measured window; an idle loop costs nothing.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);
    result.cpu = thread_cpu() - cpu_before;
    co_return result;
}

// ---- one rate, as the clients saw it

struct RateResult {
    double rate = 0;
    Drive drive;
    double delivered_min = 0;  // fraction of the broadcasts made that reached the client, worst client
    double delivered_mean = 0;
    double offered_min = 0;    // fraction of the broadcasts the rate asked for, worst client
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    double clients_cpu = 0;    // the client thread's CPU seconds during the rate
    double peak_mib = 0;
};

RateResult tally(double rate, const Drive& drive, const std::vector<std::uint64_t>& delivered,
                 LatencyHistogram& latencies) {
    RateResult result{rate, drive};
    const auto share = delivery(delivered, drive.count(), drive.pacing.scheduled);
    result.delivered_min = share.min;
    result.delivered_mean = share.mean;
    result.offered_min = share.of_scheduled_min;
    result.p50_ms = latencies.percentile_ms(0.50);
    result.p99_ms = latencies.percentile_ms(0.99);
    result.max_ms = latencies.percentile_ms(1.0);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds_per_rate = argc > 1 ? std::atof(argv[1]) : 4.0;
    const auto rates = argc > 2 ? std::vector<double>{std::atof(argv[2])} : standard_rates;
    const bool standard = rates == standard_rates;
    if (!(seconds_per_rate > 0 && seconds_per_rate <= 10) || !(rates.front() > 0 && rates.front() <= 100000)) {
        std::fprintf(stderr, "usage: fanout_bench [seconds per rate, up to 10] [one rate only, up to 100000]\n");
        return 2;
    }
    alarm(90);  // a hang ends the run instead of holding a shared machine

    asio::io_context clients_io;
    auto clients_guard = asio::make_work_guard(clients_io);
    auto clients_thread = loop_thread(clients_io, "clients");
    LatencyHistogram latencies;  // written on the client thread only
    BridgeHost host;
    Bridge& bridge = *host.bridge;
    std::uint64_t sequence = 0;
    const auto memory_at_start = memory();

    // Broadcasting with nobody connected: status, serialisation and pacing alone. A profile of one rate
    // wants the clients' part only.
    on_loop(host.io, [&] { make_station_live(bridge); });
    std::vector<Drive> alone;
    for (double rate : rates) {
        if (!standard) break;
        alone.push_back(asio::co_spawn(host.io, drive(bridge, sequence, rate, 1.0), asio::use_future).get());
    }

    // One client in and out first, so that one-time costs (code pages, first allocations) do not count as
    // growth per client.
    const auto session = "/session/" + on_loop(host.io, [&] { return bridge.viewer_token; }) + "/ws";
    const auto place = [&host](std::string target) { return WebSocketPlace{"127.0.0.1", host.port, target, {}}; };
    ProbeClient(clients_io, place(session), latencies, 2).close();
    while (on_loop(host.io, [&] { return bridge.peers.size(); }) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const auto memory_before = memory();
    std::vector<std::unique_ptr<ProbeClient>> clients;
    clients.push_back(
        std::make_unique<ProbeClient>(clients_io, place("/manage/" + bridge.admin_token + "/ws"), latencies, 2));
    for (int i = 0; i < spectators; ++i) {
        clients.push_back(std::make_unique<ProbeClient>(clients_io, place(session), latencies, 2));
    }
    on_loop(clients_io, [&] {
        for (auto& client : clients) client->start_receiving();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto memory_connected = memory();
    const auto connected = on_loop(host.io, [&] { return bridge.peers.size(); });

    std::vector<RateResult> results;
    for (double rate : rates) {
        reset_peak_memory();
        on_loop(host.io, [&] { make_station_live(bridge); });
        const double clients_cpu_before = on_loop(clients_io, [&] {
            latencies.clear();
            for (auto& client : clients) client->begin_rate(sequence + 1);
            return thread_cpu();
        });
        auto driven = asio::co_spawn(host.io, drive(bridge, sequence, rate, seconds_per_rate), asio::use_future).get();
        std::this_thread::sleep_for(drain);
        auto result = on_loop(clients_io, [&] {
            std::vector<std::uint64_t> delivered;
            for (auto& client : clients) delivered.push_back(client->delivered);
            return tally(rate, driven, delivered, latencies);
        });
        results.push_back(result);
        results.back().clients_cpu = on_loop(clients_io, thread_cpu) - clients_cpu_before;
        results.back().peak_mib = memory().peak_mib;
    }
    // A client that lost its connection during the rates (evicted as slow, dropped) says why.
    auto dropped = on_loop(clients_io, [&] {
        std::vector<std::string> reasons;
        for (auto& client : clients) {
            if (!client->ended.empty()) reasons.push_back(client->ended);
        }
        return reasons;
    });
    host.stop();
    clients_guard.reset();
    clients_thread.join();
    const auto memory_end = memory();

    std::printf("Fanout: 1 operator + %d spectators on loopback (%zu admitted), %g s per rate\n\n", spectators,
                connected, seconds_per_rate);
    std::printf("| rate /s | broadcast /s | delivered: min / mean of broadcasts, min of offered | p50 ms | p99 ms | "
                "max ms | bridge CPU ms per 1000 broadcasts | same, no clients | clients' CPU ms per 1000 | "
                "peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        const auto& d = r.drive;
        std::printf("| %.0f | %.0f | %.1f%% / %.1f%%, %.1f%% | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.1f |\n",
                    r.rate, static_cast<double>(d.count()) / d.pacing.seconds, 100 * r.delivered_min,
                    100 * r.delivered_mean, 100 * r.offered_min, r.p50_ms, r.p99_ms, r.max_ms, d.cpu_ms_per_1000(),
                    i < alone.size() ? alone[i].cpu_ms_per_1000() : NAN,
                    r.clients_cpu * 1e6 / static_cast<double>(d.count()), r.peak_mib);
    }
    std::printf("\nOffered: what the rate asked for; a loop that cannot keep up broadcasts less. No clients: status, "
                "serialisation and pacing alone.\nBroadcasts made per rate:");
    for (const auto& r : results) std::printf(" %llu", static_cast<unsigned long long>(r.drive.count()));
    std::printf("; worst lag of the bridge loop behind the schedule (ms):");
    for (const auto& r : results) std::printf(" %.2f", r.drive.pacing.worst_lag_ms);
    const double growth = memory_connected.resident_mib - memory_before.resident_mib;
    std::printf("\n\nMemory (MiB): RSS at start %.1f; before clients %.1f; 10 clients connected %.1f; growth 0 -> 10 "
                "clients: RSS %+.2f, malloc in use %+.2f (the clients' side included); peak over the run %.1f\n",
                memory_at_start.resident_mib, memory_before.resident_mib, memory_connected.resident_mib, growth,
                memory_connected.heap_mib - memory_before.heap_mib, memory_end.peak_mib);

    if (standard) {
        const auto& at_1000 = results[1];
        const auto& at_10000 = results[2];
        std::printf("\nTargets: CPU per 1000 broadcasts < 30 ms (50/s %.1f: %s; 1000/s %.1f: %s; 10000/s %.1f: %s); "
                    "p99 at 1000/s < 0.5 ms (%.3f): %s; every client >= 90%% of 10000/s offered (%.1f%%): %s; "
                    "growth 0 -> 10 clients <= 2 MiB (%.2f): %s\n",
                    results[0].drive.cpu_ms_per_1000(), verdict(results[0].drive.cpu_ms_per_1000() < 30),
                    at_1000.drive.cpu_ms_per_1000(), verdict(at_1000.drive.cpu_ms_per_1000() < 30),
                    at_10000.drive.cpu_ms_per_1000(), verdict(at_10000.drive.cpu_ms_per_1000() < 30),
                    at_1000.p99_ms, verdict(at_1000.p99_ms < 0.5), 100 * at_10000.offered_min,
                    verdict(at_10000.offered_min >= 0.9), growth, verdict(growth <= 2));
    }
    if (connected != clients.size()) std::printf("warning: only %zu clients were admitted\n", connected);
    for (const auto& reason : dropped) std::printf("warning: a client lost its connection: %s\n", reason.c_str());
    return 0;
}
