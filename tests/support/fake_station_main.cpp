// fake-station: a Station stand-in as a program of its own, for the browser tests.
//   fake-station ADDRESS PORT USER PASSWORD
// Serves the portal, the device information and /timerws on ADDRESS:PORT (0: any free port), prints
// "listening on http://ADDRESS:PORT" once it accepts connections, then sends a state message on every open
// WebSocket every 100 ms with the time running. It acknowledges every command and applies the penalties and
// games fields to its state, so that a command shows on the board.
// SIGUSR1: falls silent (no state messages, the sockets stay open); SIGUSR2: speaks again; SIGHUP: closes every
// open WebSocket (the bridge reconnects); SIGTERM or SIGINT: ends.
#include "support/fake_station.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds state_interval{100};

json::object initial_state() {
    return {{"time", 0},         {"faults", 0},           {"refusals", 0},
            {"elimination", 0},  {"p1_enable", 0},        {"p2_enable", 0},
            {"p1_time", 0},      {"p2_time", 0},          {"command_protocol", 1},
            {"control_role", "operator"}};
}

// What a command does to the state: deltas add, the other known fields are set; the rest is ignored.
void apply(json::object& state, const json::object& command) {
    for (const auto& [key, value] : command) {
        if (!value.is_int64()) continue;
        if (key == "fault_delta") {
            state["faults"] = state["faults"].as_int64() + value.as_int64();
        } else if (key == "refusal_delta") {
            state["refusals"] = state["refusals"].as_int64() + value.as_int64();
        } else if (key != "time" && key != "command_protocol" && state.contains(key)) {
            state[key] = value;
        }
    }
}

class Ticker {
public:
    Ticker(asio::io_context& io, pistavolo::testing::FakeStation& station)
        : timer_(io), station_(station), start_(Clock::now()) {}

    void start() { tick(); }
    void stop() { timer_.cancel(); }
    void set_silent(bool silent) { silent_ = silent; }

private:
    void tick() {
        take_commands();
        if (!silent_) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
            state_["time"] = elapsed.count();
            station_.push(json::serialize(state_));
        }
        timer_.expires_after(state_interval);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) tick();
        });
    }

    void take_commands() {
        auto frames = station_.frames();
        for (; applied_ < frames.size(); ++applied_) {
            boost::system::error_code error;
            auto command = json::parse(frames[applied_], error);
            if (!error && command.is_object()) apply(state_, command.get_object());
        }
    }

    asio::steady_timer timer_;
    pistavolo::testing::FakeStation& station_;
    const Clock::time_point start_;
    json::object state_ = initial_state();
    std::size_t applied_ = 0;
    bool silent_ = false;
};

bool parse_port(std::string_view text, unsigned short& port) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    if (argc != 5 || !parse_port(argv[2], port)) {
        std::cerr << "usage: fake-station ADDRESS PORT USER PASSWORD" << std::endl;
        return 2;
    }
    asio::io_context io;
    // Caught before the station starts, so that a signal sent right after the banner is never lost.
    asio::signal_set ends(io, SIGTERM, SIGINT);
    asio::signal_set silence(io, SIGUSR1, SIGUSR2);
    asio::signal_set cut(io, SIGHUP);

    pistavolo::testing::FakeStation station(argv[1], port);
    station.script([&](pistavolo::testing::FakeScript& script) {
        script.user = argv[3];
        script.password = argv[4];
    });
    Ticker ticker(io, station);

    std::function<void()> watch_silence = [&] {
        silence.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error) return;
            ticker.set_silent(signal == SIGUSR1);
            watch_silence();
        });
    };
    watch_silence();
    std::function<void()> watch_cut = [&] {
        cut.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            station.close_sockets();
            watch_cut();
        });
    };
    watch_cut();
    ends.async_wait([&](const boost::system::error_code&, int) {
        silence.cancel();
        cut.cancel();
        ticker.stop();
    });

    std::cout << "listening on " << station.base() << std::endl;
    ticker.start();
    io.run();
    return 0;
}
