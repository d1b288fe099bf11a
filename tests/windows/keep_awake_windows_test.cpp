// The power request that keeps a Windows PC awake. Wine 8 has the power request calls only as stubs that fail
// with ERROR_CALL_NOT_IMPLEMENTED, and counts no handles, so under Wine this shows that the hold says what the
// system did, at once, and that a failed request leaves nothing to clean up; on a real Windows PC the same tests
// show the request set and closed again, and `powercfg /requests` shows it to the operator.
#include "common/keep_awake.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <windows.h>

namespace {

using pistavolo::KeepAwake;

// Whether this system sets power requests at all, asked directly.
bool power_requests_work() {
    REASON_CONTEXT reason{};
    reason.Version = POWER_REQUEST_CONTEXT_VERSION;
    reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    reason.Reason.SimpleReasonString = const_cast<wchar_t*>(L"Pistavolo PC test");
    HANDLE request = PowerCreateRequest(&reason);
    if (request == INVALID_HANDLE_VALUE) return false;
    bool set = PowerSetRequest(request, PowerRequestSystemRequired) != FALSE;
    if (set) PowerClearRequest(request, PowerRequestSystemRequired);
    CloseHandle(request);
    return set;
}

DWORD handles() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

TEST(KeepAwakeWindows, TheHoldSaysAtOnceWhatTheSystemDid) {
    boost::asio::io_context io;
    auto hold = pistavolo::keep_pc_awake(io.get_executor());
    EXPECT_EQ(hold->state(), power_requests_work() ? KeepAwake::State::held : KeepAwake::State::unavailable);
    EXPECT_EQ(io.poll(), 0u) << "nothing is left to wait for";
}

TEST(KeepAwakeWindows, EveryHoldIsClosedWhenLetGo) {
    boost::asio::io_context io;
    const auto expected = power_requests_work() ? KeepAwake::State::held : KeepAwake::State::unavailable;
    const DWORD before = handles();
    {
        auto first = pistavolo::keep_pc_awake(io.get_executor());
        auto second = pistavolo::keep_pc_awake(io.get_executor());
        first.reset();
        EXPECT_EQ(second->state(), expected) << "holds are independent";
    }
    EXPECT_EQ(handles(), before) << "a request was left open";
}

}  // namespace
