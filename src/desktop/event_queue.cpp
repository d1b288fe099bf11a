#include "desktop/event_queue.h"

#include <utility>

namespace pistavolo {

void DesktopEventQueue::post(std::string_view kind, DesktopEventValue value) {
    DesktopEvent event{std::string(kind), std::move(value)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::optional<DesktopEvent> DesktopEventQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    DesktopEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace pistavolo
