#pragma once
// The desktop event queue: the only way from the service, reactivation and installer threads to the GUI
// thread. Any thread posts; only the GUI thread takes, and it never waits.
#include "desktop/result_record.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pistavolo {

// The kinds the window acts on; any other kind is ignored by it.
namespace desktop_event {
inline constexpr std::string_view ready = "ready";          // value: the management page's URL
inline constexpr std::string_view open = "open";            // value: none
inline constexpr std::string_view error = "error";          // value: the text to show
inline constexpr std::string_view installed = "installed";  // value: a ResultRecord
inline constexpr std::string_view stopped = "stopped";      // value: none
}  // namespace desktop_event

// No value (std::monostate), a text, or a result record.
using DesktopEventValue = std::variant<std::monostate, std::string, ResultRecord>;

struct DesktopEvent {
    std::string kind;
    DesktopEventValue value;

    friend bool operator==(const DesktopEvent&, const DesktopEvent&) = default;
};

// First in, first out, without a size limit.
class DesktopEventQueue {
public:
    DesktopEventQueue() = default;
    DesktopEventQueue(const DesktopEventQueue&) = delete;
    DesktopEventQueue& operator=(const DesktopEventQueue&) = delete;

    void post(std::string_view kind, DesktopEventValue value = {});
    // The oldest event, or nothing at once when the queue is empty.
    std::optional<DesktopEvent> try_take();

private:
    std::mutex mutex_;
    std::deque<DesktopEvent> events_;
};

}  // namespace pistavolo
