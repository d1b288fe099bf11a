#pragma once
// When the bridge keeps the PC awake: from a successful Station login until the link ends for good (the
// operator's disconnect, the shut-down, or an upstream worker that stopped on its own). One hold per login, kept
// through every loss and reconnection of the link in between: a Station that restarts mid-trial changes nothing.
#include "common/keep_awake.h"

#include <functional>
#include <memory>

namespace pistavolo {

enum class LinkLife {
    logged_in,      // a login succeeded and its upstream worker started
    worker_ended,   // the upstream worker has ended, cancelled or on its own: no link follows without a new login
    logged_out,     // the operator disconnected
    shutting_down,  // the clean-up began: nothing is held from now on
};

class AwakePolicy {
public:
    using Take = std::function<std::unique_ptr<KeepAwake>()>;
    explicit AwakePolicy(Take take) : take_(std::move(take)) {}

    void on(LinkLife event);
    bool holding() const { return hold_ != nullptr; }
    // What the OS made of the hold; unavailable when none is held.
    KeepAwake::State state() const { return hold_ ? hold_->state() : KeepAwake::State::unavailable; }

private:
    Take take_;
    std::unique_ptr<KeepAwake> hold_;
    bool stopped_ = false;
};

}  // namespace pistavolo
