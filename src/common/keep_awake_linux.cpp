// Linux: a logind inhibitor for sleep and idle ("block" mode), asked for on the system bus through sd-bus.
// logind answers with a file descriptor and keeps the PC awake while any copy of it is open. The call runs on the
// caller's event loop (Asio watches sd-bus's socket), so nothing ever waits for it; without a system bus or
// logind (containers, other init systems) the answer is an error and nothing is held. DBUS_SYSTEM_BUS_ADDRESS
// chooses another bus, as sd-bus allows: tests use a private one.
#include "common/keep_awake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace pistavolo {

namespace asio = boost::asio;

namespace {

using Time = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as sd-bus's time-outs
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Long enough for a logind busy at boot; after it the PC sleeps as usual and the answer is dropped.
constexpr std::chrono::seconds answer_limit{10};

// The conversation with the bus, shared by the hold and the coroutine that drives it.
struct Conversation {
    explicit Conversation(asio::any_io_executor executor) : socket(executor), timer(executor) {}
    ~Conversation() {
        hang_up();
        if (held >= 0) ::close(held);
    }

    // From now on no answer reaches us: one on its way dies with the connection (and its descriptor with it).
    void hang_up() {
        if (socket.is_open()) socket.release();  // sd-bus owns the descriptor
        timer.cancel();
        if (bus) bus = sd_bus_close_unref(bus);
    }

    sd_bus* bus = nullptr;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    KeepAwake::State state = KeepAwake::State::asking;
    int held = -1;  // logind's descriptor, close-on-exec so that no program started meanwhile keeps it open
};

int on_answer(sd_bus_message* answer, void* userdata, sd_bus_error*) {
    auto& conversation = *static_cast<Conversation*>(userdata);
    int descriptor = -1;
    if (!sd_bus_message_is_method_error(answer, nullptr) && sd_bus_message_read(answer, "h", &descriptor) > 0) {
        // The message owns its descriptor; ours is a copy.
        conversation.held = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    }
    conversation.state = conversation.held >= 0 ? KeepAwake::State::held : KeepAwake::State::unavailable;
    return 0;
}

// Lets sd-bus do what it can, then waits for its socket or its next time-out, until the answer has come, the
// connection has failed, the time is up, or the hold has hung up.
asio::awaitable<void> converse(std::shared_ptr<Conversation> conversation) {
    using namespace asio::experimental::awaitable_operators;
    const auto give_up_at = Time::now() + answer_limit;
    while (conversation->bus && conversation->state == KeepAwake::State::asking) {
        int processed = sd_bus_process(conversation->bus, nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        int events = sd_bus_get_events(conversation->bus);
        if (events < 0 || Time::now() >= give_up_at) break;
        auto wake_at = give_up_at;
        std::uint64_t bus_deadline = 0;
        if (sd_bus_get_timeout(conversation->bus, &bus_deadline) >= 0 && bus_deadline != UINT64_MAX) {
            wake_at = std::min(wake_at, Time::time_point(std::chrono::microseconds(bus_deadline)));
        }
        conversation->timer.expires_at(wake_at);
        auto wait = (events & POLLOUT) ? asio::posix::stream_descriptor::wait_write
                                       : asio::posix::stream_descriptor::wait_read;
        co_await (conversation->socket.async_wait(wait, as_result) || conversation->timer.async_wait(as_result));
    }
    if (conversation->state == KeepAwake::State::asking) conversation->state = KeepAwake::State::unavailable;
    conversation->hang_up();
}

class Inhibitor final : public KeepAwake {
public:
    explicit Inhibitor(asio::any_io_executor executor)
        : conversation_(std::make_shared<Conversation>(executor)) {
        if (!ask()) {
            conversation_->hang_up();
            conversation_->state = State::unavailable;
            return;
        }
        asio::co_spawn(executor, converse(conversation_), asio::detached);
    }

    ~Inhibitor() override {
        conversation_->hang_up();
        if (conversation_->held >= 0) ::close(conversation_->held);
        conversation_->held = -1;
        conversation_->state = State::unavailable;
    }

    State state() const override { return conversation_->state; }

private:
    // Connects and queues the call; sd-bus sends it once the connection is up. False when there is no bus.
    bool ask() {
        auto& conversation = *conversation_;
        if (sd_bus_open_system(&conversation.bus) < 0) return false;
        sd_bus_message* call = nullptr;
        bool queued =
            sd_bus_message_new_method_call(conversation.bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
            sd_bus_message_append(call, "ssss", "sleep:idle", "Pistavolo PC", "Cronometraje en curso", "block") >= 0 &&
            sd_bus_call_async(conversation.bus, nullptr, call, on_answer, &conversation,
                              std::chrono::microseconds(answer_limit).count()) >= 0;
        sd_bus_message_unref(call);
        if (!queued) return false;
        int descriptor = sd_bus_get_fd(conversation.bus);
        if (descriptor < 0) return false;
        boost::system::error_code error;
        conversation.socket.assign(descriptor, error);
        return !error;
    }

    std::shared_ptr<Conversation> conversation_;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_pc_awake(asio::any_io_executor executor) {
    return std::make_unique<Inhibitor>(std::move(executor));
}

}  // namespace pistavolo
