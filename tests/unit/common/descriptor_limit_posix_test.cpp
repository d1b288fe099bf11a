// The descriptor limit is raised to the hard limit, and reported as the limit now in force.
#include "common/descriptor_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace pistavolo {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 512) GTEST_SKIP() << "no finite hard limit to test with";
    // As a desktop session starts programs: a soft limit well below the hard one.
    rlimit lowered{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptor_limit(), 256u);

    const auto raised = raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit is left as it was";
    EXPECT_EQ(raised, static_cast<std::size_t>(before.rlim_max));
    EXPECT_EQ(raise_descriptor_limit(), raised) << "raising again changes nothing";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace pistavolo
