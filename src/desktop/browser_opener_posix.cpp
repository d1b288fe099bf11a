// Linux and macOS: the desktop's opener program (xdg-open or gio; open on macOS), its output discarded.
#include "desktop/browser_opener.h"

#include "common/process.h"

#include <chrono>
#include <vector>

namespace pistavolo {

namespace {

// An opener that fails gives up at once; one that has found a browser may stay until the browser ends.
constexpr std::chrono::milliseconds opener_patience{1000};

}  // namespace

bool open_in_default_browser(const std::string& target) {
#ifdef __APPLE__
    const std::vector<std::vector<std::string>> openers{{"open", target}};
#else
    const std::vector<std::vector<std::string>> openers{{"xdg-open", target}, {"gio", "open", target}};
#endif
    for (auto opener : openers) {
        const auto program = find_on_path(opener.front());
        if (!program) continue;
        opener.front() = *program;
        const WatchedStart started = start_watched(opener, opener_patience);
        return started.started && started.exit_status.value_or(0) == 0;
    }
    return false;
}

}  // namespace pistavolo
