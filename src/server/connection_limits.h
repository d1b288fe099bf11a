#pragma once
// Bounds on the connections the HTTP front holds before they become WebSockets (those are bounded by the client
// limit). A device on the venue network could otherwise open connections until the process runs out of
// descriptors, and then neither the operator on this PC nor the Station link could get one.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace pistavolo {

struct ConnectionLimits {
    // From one venue address: every page of a browser opens up to six connections, and behind a venue router
    // that translates addresses all nine spectators may share one address.
    std::size_t per_venue_address = 64;
    std::size_t venue = 256;     // from all venue addresses together
    std::size_t loopback = 256;  // from this PC: the operator's own, never taken by the venue's
};

// Descriptors kept beside the pending connections for everything else: the clients' WebSockets, the Station
// link, the listeners, the files served, and in the desktop program the window toolkit's own.
inline constexpr std::size_t reserved_descriptors = 128;

// The default limits, made smaller where the process may hold fewer than `descriptors` (nothing: no such limit)
// descriptors, so that the pending connections alone never take what the rest needs.
ConnectionLimits connection_limits_for(std::optional<std::size_t> descriptors);

// The pending connections, counted by source. A place is held from admit() until the ticket is released or
// destroyed; the counts must outlive every ticket.
class PendingConnections {
public:
    explicit PendingConnections(ConnectionLimits limits) : limits_(limits) {}

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { release(); }
        void release();

    private:
        friend class PendingConnections;
        Ticket(PendingConnections* counts, std::string address, bool loopback)
            : counts_(counts), address_(std::move(address)), loopback_(loopback) {}
        PendingConnections* counts_ = nullptr;
        std::string address_;
        bool loopback_ = false;
    };

    // A place for a new connection from `address`, or nothing when its share is taken.
    std::optional<Ticket> admit(const std::string& address, bool loopback);

    std::size_t venue() const { return venue_; }
    std::size_t loopback() const { return loopback_; }
    std::size_t from(const std::string& address) const;
    const ConnectionLimits& limits() const { return limits_; }

private:
    void release(const std::string& address, bool loopback);

    ConnectionLimits limits_;
    std::map<std::string, std::size_t> venue_by_address_;
    std::size_t venue_ = 0;
    std::size_t loopback_ = 0;
};

}  // namespace pistavolo
