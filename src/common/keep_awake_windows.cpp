// Windows: a power request that keeps the system from sleeping while it is set; `powercfg /requests` lists it
// under SYSTEM with the program's name and the reason below. Creating and setting it are quick local calls.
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
        set_ = PowerSetRequest(request_, PowerRequestSystemRequired) != FALSE;
    }

    ~PowerRequest() override {
        if (request_ == INVALID_HANDLE_VALUE) return;
        if (set_) PowerClearRequest(request_, PowerRequestSystemRequired);
        CloseHandle(request_);
    }

    State state() const override { return set_ ? State::held : State::unavailable; }

private:
    HANDLE request_ = INVALID_HANDLE_VALUE;
    bool set_ = false;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_pc_awake(boost::asio::any_io_executor) {
    return std::make_unique<PowerRequest>();
}

}  // namespace pistavolo
