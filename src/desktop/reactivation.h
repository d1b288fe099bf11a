#pragma once
// The reactivation request: a later start asks the running instance, over loopback, to show itself.
// POST "/open" with "Authorization: Bearer <token>" over HTTP/1.0; 204 when accepted, 403 when refused,
// 501 for any other method.
#include "desktop/event_queue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pistavolo {

// The status that answers a request whose head (request line and header lines) is `head`.
int reactivation_status(std::string_view head, std::string_view token);

// Sends the reactivation request straight to 127.0.0.1:`port` (never through a proxy). The answer's status
// code, or nothing when there was no answer within `limit` (refused, timed out, not HTTP).
std::optional<int> send_reactivation_request(std::uint16_t port, std::string_view token,
                                             std::chrono::milliseconds limit);

// Answers reactivation requests on 127.0.0.1, all on the one thread of its accept loop, posting "open" to the
// queue for every accepted one. Any local user may connect: only a few connections stay open at a time, the
// oldest being closed when a new one comes, so a flood of them costs neither threads nor descriptors. Logs
// nothing. Its thread never keeps the process alive.
class ReactivationServer {
public:
    // Listens at once on a port the system chooses; connections wait in the listen queue until start().
    ReactivationServer(std::string token, std::shared_ptr<DesktopEventQueue> events);
    ReactivationServer(const ReactivationServer&) = delete;
    ReactivationServer& operator=(const ReactivationServer&) = delete;
    ~ReactivationServer();

    std::uint16_t port() const;
    // Runs the accept loop, and the answering, on a background thread.
    void start();
    // Ends the accept loop, waits for it, then closes the listening socket. Requests not yet answered are
    // closed unanswered.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pistavolo
