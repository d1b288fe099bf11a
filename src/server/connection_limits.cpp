#include "server/connection_limits.h"

#include <algorithm>
#include <utility>

namespace pistavolo {

ConnectionLimits connection_limits_for(std::optional<std::size_t> descriptors) {
    ConnectionLimits limits;
    if (!descriptors) return limits;
    // Half of what is left for each side; a handful each even when hardly anything is.
    constexpr std::size_t least = 8;
    const std::size_t share =
        std::max(least, *descriptors > reserved_descriptors ? (*descriptors - reserved_descriptors) / 2 : 0);
    limits.venue = std::min(limits.venue, share);
    limits.loopback = std::min(limits.loopback, share);
    limits.per_venue_address = std::min(limits.per_venue_address, limits.venue);
    return limits;
}

PendingConnections::Ticket::Ticket(Ticket&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), address_(std::move(other.address_)), loopback_(other.loopback_) {}

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        counts_ = std::exchange(other.counts_, nullptr);
        address_ = std::move(other.address_);
        loopback_ = other.loopback_;
    }
    return *this;
}

void PendingConnections::Ticket::release() {
    if (auto* counts = std::exchange(counts_, nullptr)) counts->release(address_, loopback_);
}

std::optional<PendingConnections::Ticket> PendingConnections::admit(const std::string& address, bool loopback) {
    if (loopback) {
        if (loopback_ >= limits_.loopback) return std::nullopt;
        ++loopback_;
        return Ticket(this, {}, true);
    }
    if (venue_ >= limits_.venue) return std::nullopt;
    auto& from_address = venue_by_address_[address];
    if (from_address >= limits_.per_venue_address) return std::nullopt;
    ++from_address;
    ++venue_;
    return Ticket(this, address, false);
}

std::size_t PendingConnections::from(const std::string& address) const {
    auto found = venue_by_address_.find(address);
    return found == venue_by_address_.end() ? 0 : found->second;
}

void PendingConnections::release(const std::string& address, bool loopback) {
    if (loopback) {
        --loopback_;
        return;
    }
    --venue_;
    auto found = venue_by_address_.find(address);
    if (--found->second == 0) venue_by_address_.erase(found);
}

}  // namespace pistavolo
