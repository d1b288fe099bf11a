#pragma once
// Pieces shared by the benchmarks: timing helpers, a latency histogram, the probe that a status message carries
// (a sequence number and the moment it was sent), pacing at a fixed rate, and a WebSocket client that counts the
// probes it reads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pistavolo::bench {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns();
// CPU seconds used by the calling thread, user and system together.
double thread_cpu();
// Starts a new peak-RSS window of a process, this one by default (Linux: "5" to /proc/PID/clear_refs resets VmHWM
// to the current RSS).
void reset_peak_memory(const std::string& pid = "self");
// A thread running an event loop, named for profilers.
std::thread loop_thread(boost::asio::io_context& io, const char* name);

// Runs `work` on the loop's thread and waits for its result.
template <class Work>
auto on_loop(boost::asio::io_context& io, Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
}

// Delivery latencies of every client in one rate, to the microsecond, in memory allocated once: a record per
// message would itself grow the footprint being measured.
class LatencyHistogram {
public:
    void add(std::int64_t latency_ns);
    void clear();
    // The latency below which `fraction` of the messages arrived, in milliseconds; NaN when none arrived.
    double percentile_ms(double fraction);

private:
    std::vector<std::uint32_t> counts_ = std::vector<std::uint32_t>(100'000);  // up to 100 ms
    std::vector<std::int64_t> beyond_;
    std::uint64_t total_ = 0;
};

// The probe carried in the Station state under "probe": {"sequence": N, "sent_ns": T}, T taken now.
inline constexpr std::string_view probe_key = "probe";
boost::json::object probe(std::uint64_t sequence);

struct Arrival {
    std::uint64_t sequence;
    std::int64_t latency_ns;
};
// Finds the probe in a serialised message received at `received_ns`.
std::optional<Arrival> read_probe(std::string_view text, std::int64_t received_ns);

struct Pacing {
    std::uint64_t scheduled = 0;  // what the rate asked for in the time given
    std::uint64_t made = 0;       // ticks actually made
    double seconds = 0;
    double worst_lag_ms = 0;      // how far the loop fell behind the schedule
};
// Calls `tick` at `rate` per second for `seconds`, each call at its own scheduled instant, on the calling
// coroutine's executor. A loop that falls behind catches up as fast as it can, but the time given is never
// exceeded.
boost::asio::awaitable<Pacing> pace(double rate, double seconds, std::function<void()> tick);

// Where a client opens its WebSocket, as a same-origin page of http://ADDRESS:PORT would.
struct WebSocketPlace {
    std::string address;
    unsigned short port = 0;
    std::string target;          // "/session/TOKEN/ws"
    std::string source_address;  // the client's own address; empty for any
    std::string authorization;   // an Authorization header to send, as a Station asks of its own clients
};

// A browser that reads everything and counts the probes of the current rate. Every member but the constructor
// and close() runs on the client loop.
class ProbeClient {
public:
    // Blocking: connects, opens the WebSocket and reads `opening_messages` messages (kept in `opening`). The client
    // loop must not be reading this socket yet.
    ProbeClient(boost::asio::io_context& io, const WebSocketPlace& place, LatencyHistogram& latencies,
                int opening_messages);
    ~ProbeClient();
    ProbeClient(const ProbeClient&) = delete;
    ProbeClient& operator=(const ProbeClient&) = delete;

    // Reads until the connection ends, counting the probes of the current rate.
    void start_receiving();
    // From now on, probes numbered `first` or higher belong to the rate.
    void begin_rate(std::uint64_t first);
    // Blocking, before start_receiving: a normal close.
    void close();

    std::vector<std::string> opening;
    std::uint64_t delivered = 0;      // probes of the current rate received
    std::uint64_t last_sequence = 0;  // the newest probe received
    std::string ended;                // why the connection ended, once it has
    // A slow reader: after each message it waits this long before reading the next one.
    std::chrono::microseconds read_interval{0};

private:
    struct Connection;
    boost::asio::awaitable<void> receive();

    std::unique_ptr<Connection> connection_;
    LatencyHistogram& latencies_;
    std::uint64_t first_ = UINT64_MAX;
};

// Fraction of `made` that the worst client, and the mean client, received; and the worst of `scheduled`.
struct Delivery {
    double min = 1.0;
    double mean = 0;
    double of_scheduled_min = 1.0;
};
Delivery delivery(const std::vector<std::uint64_t>& delivered, std::uint64_t made, std::uint64_t scheduled);

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace pistavolo::bench
