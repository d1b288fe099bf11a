// macOS: an IOKit power assertion that keeps the system from idle sleep while it exists (`pmset -g assertions`
// lists it). Creating and releasing it are quick calls.
#include "common/keep_awake.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

namespace pistavolo {

namespace {

class PowerAssertion final : public KeepAwake {
public:
    PowerAssertion() {
        CFStringRef reason = CFStringCreateWithCString(kCFAllocatorDefault, "Pistavolo PC: cronometraje en curso",
                                                       kCFStringEncodingUTF8);
        if (reason == nullptr) return;
        held_ = IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn,
                                            reason, &assertion_) == kIOReturnSuccess;
        CFRelease(reason);
    }

    ~PowerAssertion() override {
        if (held_) IOPMAssertionRelease(assertion_);
    }

    State state() const override { return held_ ? State::held : State::unavailable; }

private:
    IOPMAssertionID assertion_ = kIOPMNullAssertionID;
    bool held_ = false;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_pc_awake(boost::asio::any_io_executor) {
    return std::make_unique<PowerAssertion>();
}

}  // namespace pistavolo
