#pragma once
// Monotonic time in seconds, injectable so that tests can move time by hand while real sockets carry traffic.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>
#include <memory>

namespace pistavolo {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a clock that never goes back.
    virtual double now() const = 0;
    // Completes after `seconds` have passed on this clock (or at once when cancelled).
    virtual boost::asio::awaitable<void> sleep(double seconds) = 0;
};

class SteadyClock final : public Clock {
public:
    double now() const override;
    boost::asio::awaitable<void> sleep(double seconds) override;
};

// Time that moves only when a test calls advance(); sleepers wake when their time is reached.
// Used on one event loop; advance() must be called on that loop's thread (or while it is not running).
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1000.0) : now_(start) {}
    double now() const override { return now_; }
    boost::asio::awaitable<void> sleep(double seconds) override;
    void advance(double seconds);
    std::size_t sleepers() const { return sleepers_.size(); }

private:
    struct Sleeper {
        double wake_at;
        boost::asio::steady_timer* timer;
    };
    double now_;
    std::list<Sleeper> sleepers_;
};

}  // namespace pistavolo
