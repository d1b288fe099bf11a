// The power request that keeps a Windows PC awake. Wine accepts the calls without acting on them, so what shows
// here is that the request is created, set, and cleared and closed again (the process's handles come back to
// where they were); `powercfg /requests` on a real Windows PC shows the rest.
#include "common/keep_awake.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <windows.h>

namespace {

DWORD handles() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

TEST(KeepAwakeWindows, APowerRequestIsHeldAtOnceAndClosedWhenLetGo) {
    boost::asio::io_context io;
    const DWORD before = handles();
    {
        auto hold = pistavolo::keep_pc_awake(io.get_executor());
        EXPECT_EQ(hold->state(), pistavolo::KeepAwake::State::held) << "no event loop turn is needed";
        EXPECT_GT(handles(), before);
    }
    EXPECT_EQ(handles(), before);
}

TEST(KeepAwakeWindows, HoldsAreIndependent) {
    boost::asio::io_context io;
    const DWORD before = handles();
    auto first = pistavolo::keep_pc_awake(io.get_executor());
    auto second = pistavolo::keep_pc_awake(io.get_executor());
    const DWORD both = handles();
    first.reset();
    EXPECT_EQ(second->state(), pistavolo::KeepAwake::State::held);
    EXPECT_LT(handles(), both);
    second.reset();
    EXPECT_EQ(handles(), before);
}

}  // namespace
