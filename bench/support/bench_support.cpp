#include "support/bench_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <pthread.h>

namespace pistavolo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double thread_cpu() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

void reset_peak_memory(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

std::thread loop_thread(asio::io_context& io, const char* name) {
    return std::thread([&io, name] {
        pthread_setname_np(pthread_self(), name);
        io.run();
    });
}

void LatencyHistogram::add(std::int64_t latency_ns) {
    auto micros = std::max<std::int64_t>(latency_ns / 1000, 0);
    if (micros < static_cast<std::int64_t>(counts_.size())) {
        ++counts_[static_cast<std::size_t>(micros)];
    } else {
        beyond_.push_back(micros);
    }
    ++total_;
}

void LatencyHistogram::clear() {
    std::fill(counts_.begin(), counts_.end(), 0);
    beyond_.clear();
    total_ = 0;
}

double LatencyHistogram::percentile_ms(double fraction) {
    if (total_ == 0) return NAN;
    auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total_))), 1, total_);
    std::uint64_t seen = 0;
    for (std::size_t micros = 0; micros < counts_.size(); ++micros) {
        seen += counts_[micros];
        if (seen >= rank) return static_cast<double>(micros) / 1000.0;
    }
    std::sort(beyond_.begin(), beyond_.end());
    return static_cast<double>(beyond_[rank - seen - 1]) / 1000.0;
}

boost::json::object probe(std::uint64_t sequence) {
    return boost::json::object{{"sequence", sequence}, {"sent_ns", now_ns()}};
}

std::optional<Arrival> read_probe(std::string_view text, std::int64_t received_ns) {
    // As a JSON writer writes it, with or without white space between the tokens.
    static const std::string probe_text = "\"" + std::string(probe_key) + "\"";
    auto at = text.find(probe_text);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + probe_text.size());
    const auto take = [&text](std::string_view token) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' ||
                                 text.front() == '\t')) {
            text.remove_prefix(1);
        }
        if (text.substr(0, token.size()) != token) return false;
        text.remove_prefix(token.size());
        return true;
    };
    const auto number = [&take, &text](auto& value) {
        if (!take("")) return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return error == std::errc();
    };
    Arrival arrival{};
    std::int64_t sent_ns = 0;
    if (!take(":") || !take("{") || !take("\"sequence\"") || !take(":") || !number(arrival.sequence) ||
        !take(",") || !take("\"sent_ns\"") || !take(":") || !number(sent_ns)) {
        return std::nullopt;
    }
    arrival.latency_ns = received_ns - sent_ns;
    return arrival;
}

asio::awaitable<Pacing> pace(double rate, double seconds, std::function<void()> tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto given = std::chrono::duration<double>(seconds);
    Pacing result;
    result.scheduled = static_cast<std::uint64_t>(std::llround(rate * seconds));
    const auto start = Clock::now();
    for (std::uint64_t n = 0; n < result.scheduled; ++n) {
        timer.expires_at(start + static_cast<std::int64_t>(n) * period);
        co_await timer.async_wait(asio::use_awaitable);
        auto late = Clock::now() - timer.expiry();
        result.worst_lag_ms = std::max(result.worst_lag_ms, std::chrono::duration<double, std::milli>(late).count());
        if (Clock::now() - start >= given) break;
        tick();
        ++result.made;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return result;
}

struct ProbeClient::Connection {
    explicit Connection(asio::io_context& io) : ws(io), pause(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    asio::steady_timer pause;
};

ProbeClient::ProbeClient(asio::io_context& io, const WebSocketPlace& place, LatencyHistogram& latencies,
                         int opening_messages)
    : connection_(std::make_unique<Connection>(io)), latencies_(latencies) {
    auto& ws = connection_->ws;
    const std::string host = place.address + ":" + std::to_string(place.port);
    auto& socket = ws.next_layer();
    socket.open(tcp::v4());
    if (!place.source_address.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(place.source_address), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address(place.address), place.port));
    socket.set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [origin = "http://" + host, authorization = place.authorization](websocket::request_type& request) {
            request.set(beast::http::field::origin, origin);
            if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
        }));
    ws.handshake(host, place.target);
    for (int n = 0; n < opening_messages; ++n) {
        ws.read(connection_->buffer);
        opening.push_back(beast::buffers_to_string(connection_->buffer.data()));
        connection_->buffer.consume(connection_->buffer.size());
    }
}

ProbeClient::~ProbeClient() = default;

void ProbeClient::start_receiving() { asio::co_spawn(connection_->ws.get_executor(), receive(), asio::detached); }

void ProbeClient::begin_rate(std::uint64_t first) {
    first_ = first;
    delivered = 0;
}

void ProbeClient::close() { connection_->ws.close(websocket::close_code::normal); }

asio::awaitable<void> ProbeClient::receive() {
    auto& ws = connection_->ws;
    auto& buffer = connection_->buffer;
    for (;;) {
        auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            ended = error == websocket::error::closed ? "closed " + std::to_string(ws.reason().code) : error.message();
            co_return;
        }
        auto received_ns = now_ns();
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (auto arrival = read_probe(text, received_ns); arrival && arrival->sequence >= first_) {
            ++delivered;
            last_sequence = std::max(last_sequence, arrival->sequence);
            latencies_.add(arrival->latency_ns);
        }
        buffer.consume(buffer.size());
        if (read_interval.count() > 0) {
            connection_->pause.expires_after(read_interval);
            co_await connection_->pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

Delivery delivery(const std::vector<std::uint64_t>& delivered, std::uint64_t made, std::uint64_t scheduled) {
    Delivery result;
    for (auto count : delivered) {
        double fraction = static_cast<double>(count) / static_cast<double>(made);
        result.min = std::min(result.min, fraction);
        result.mean += fraction / static_cast<double>(delivered.size());
        result.of_scheduled_min =
            std::min(result.of_scheduled_min, static_cast<double>(count) / static_cast<double>(scheduled));
    }
    return result;
}

}  // namespace pistavolo::bench
