#pragma once
// One desktop program per user. The first instance holds a lock in the private directory and answers
// reactivation requests; a later start finds the lock taken and asks the first to show itself instead.
#include "desktop/event_queue.h"
#include "desktop/private_directory.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace pistavolo {

class ReactivationServer;

// What a later start makes of `instance.json`.
struct StateFileRetry {};    // missing, unreadable, incomplete: worth another attempt
struct StateFileBadPort {};  // "port" is not a whole number from 1 to 65535: no attempt can succeed
struct StateFileContent {
    std::uint16_t port;
    std::string token;
};
using StateFileReading = std::variant<StateFileRetry, StateFileBadPort, StateFileContent>;

StateFileReading parse_state_file(std::string_view text);
// {"port": 8123, "token": "..."} without a final line break; `token` is base64url.
std::string format_state_file(std::uint16_t port, std::string_view token);

class SingleInstance {
public:
    // How reopen waits between attempts; tests replace it so that no real time passes.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // Prepares the private directory; throws OperatingSystemError when it cannot.
    SingleInstance();
    explicit SingleInstance(Pause pause);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Closes whatever this object still holds.
    ~SingleInstance();

    // True when this process now holds the lock, false when another one does. OperatingSystemError when the
    // lock file cannot be opened.
    bool acquire();
    // Asks the running instance to show itself, up to 30 attempts; true only when it answered 204.
    bool reopen();
    // Starts the reactivation server, which posts "open" to `events`, and writes the state file. Only after
    // acquire() answered true. Throws when the server cannot listen or the file cannot be written.
    void serve(std::shared_ptr<DesktopEventQueue> events);
    // Stops the server, removes the state file and releases the lock, each only if this object has it.
    void close();

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& state() const { return state_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path state_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<ReactivationServer> server_;
    Pause pause_;
};

}  // namespace pistavolo
