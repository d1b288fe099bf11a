// Windows: a power request that keeps the system from sleeping and the display on while it is set;
// `powercfg /requests` lists it under SYSTEM and DISPLAY with the program's name and the reason below. On
// Modern Standby laptops on battery the system ends a system request 5 minutes after the sleep time-out, but
// not a display request, so the display request is what keeps such a laptop awake through a trial. Creating and
// setting it are quick local calls.
#include "common/keep_awake.h"

#include <windows.h>

namespace pistavolo {

namespace {

class PowerRequest final : public KeepAwake {
public:
    PowerRequest() {
        REASON_CONTEXT reason{};
        reason.Version = POWER_REQUEST_CONTEXT_VERSION;
        reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
        reason.Reason.SimpleReasonString = const_cast<wchar_t*>(L"Pistavolo PC: cronometraje en curso");
        request_ = PowerCreateRequest(&reason);
        if (request_ == INVALID_HANDLE_VALUE) return;
        // The display request alone does not keep the system running (the documentation asks for both).
        set_ = PowerSetRequest(request_, PowerRequestSystemRequired) != FALSE;
        display_set_ = set_ && PowerSetRequest(request_, PowerRequestDisplayRequired) != FALSE;
    }

    ~PowerRequest() override {
        if (request_ == INVALID_HANDLE_VALUE) return;
        if (display_set_) PowerClearRequest(request_, PowerRequestDisplayRequired);
        if (set_) PowerClearRequest(request_, PowerRequestSystemRequired);
        CloseHandle(request_);
    }

    State state() const override { return set_ ? State::held : State::unavailable; }

private:
    HANDLE request_ = INVALID_HANDLE_VALUE;
    bool set_ = false;
    bool display_set_ = false;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_pc_awake(boost::asio::any_io_executor) {
    return std::make_unique<PowerRequest>();
}

}  // namespace pistavolo
