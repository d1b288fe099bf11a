// macOS: the system's caffeinate program holds the power assertion that keeps the Mac from idle sleep
// ("PreventUserIdleSystemSleep", listed by `pmset -g assertions`) for as long as it runs. It is told to watch our
// process (-w), so the assertion ends with us even when we are killed; the hold ends it sooner. This needs
// libSystem only, where IOKit's own call would need Apple's frameworks.
#include "common/keep_awake.h"

#include "common/process.h"

#include <string>

#include <unistd.h>

namespace pistavolo {

namespace {

class Caffeinate final : public KeepAwake {
public:
    Caffeinate()
        : helper_(HeldProcess::start({"/usr/bin/caffeinate", "-i", "-w", std::to_string(::getpid())})) {}

    // The helper's end is the hold's end: one that could not start, or that stopped by itself, holds nothing.
    State state() const override { return helper_ && helper_->running() ? State::held : State::unavailable; }

private:
    std::unique_ptr<HeldProcess> helper_;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_pc_awake(boost::asio::any_io_executor) { return std::make_unique<Caffeinate>(); }

}  // namespace pistavolo
