// Binding again while the port is still taken: tried again with pauses until the patience is used up, never
// for any other failure.
#include "common/exclusive_bind.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace pistavolo {
namespace {

using std::chrono::milliseconds;
using boost::system::error_code;

struct Run {
    error_code result;
    int attempts = 0;
    std::vector<long> waits;  // milliseconds, in order
    int announced = 0;
};

// `answers` are the binds' errors in turn; the last one repeats.
Run bind_answering(std::vector<error_code> answers, milliseconds patience) {
    Run run;
    run.result = bind_with_patience(
        [&] {
            const auto index = std::min<std::size_t>(static_cast<std::size_t>(run.attempts), answers.size() - 1);
            ++run.attempts;
            return answers[index];
        },
        patience, [&](milliseconds step) { run.waits.push_back(static_cast<long>(step.count())); },
        [&] { ++run.announced; });
    return run;
}

TEST(RebindWithPatience, RetriesOnlyATakenPortAndOnlyForThePatience) {
    const error_code ok;
    const error_code in_use = boost::asio::error::address_in_use;
    const error_code not_here = boost::system::errc::make_error_code(boost::system::errc::address_not_available);

    auto run = bind_answering({ok}, milliseconds(5000));
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.attempts, 1);
    EXPECT_TRUE(run.waits.empty());
    EXPECT_EQ(run.announced, 0);

    run = bind_answering({in_use, in_use, in_use, ok}, milliseconds(5000));
    EXPECT_FALSE(run.result) << "the old connections ended within the patience";
    EXPECT_EQ(run.attempts, 4);
    EXPECT_EQ(run.waits, (std::vector<long>{250, 250, 250}));
    EXPECT_EQ(run.announced, 1) << "said once, before the first wait";

    run = bind_answering({in_use}, milliseconds(1100));
    EXPECT_EQ(run.result, in_use);
    EXPECT_EQ(run.waits, (std::vector<long>{250, 250, 250, 250, 100})) << "never more than the patience";
    EXPECT_EQ(run.attempts, 6) << "one last attempt after the last wait";

    run = bind_answering({not_here}, milliseconds(5000));
    EXPECT_EQ(run.result, not_here);
    EXPECT_EQ(run.attempts, 1) << "an address that is not ours is not waited for";
    EXPECT_TRUE(run.waits.empty());

    run = bind_answering({in_use}, milliseconds(0));
    EXPECT_EQ(run.result, in_use);
    EXPECT_EQ(run.attempts, 1) << "no patience: answered at once";
    EXPECT_EQ(run.announced, 0);
}

TEST(RebindWithPatience, TakenPortsAndThisSystemsPatience) {
    EXPECT_TRUE(port_taken(boost::asio::error::address_in_use));
    EXPECT_FALSE(port_taken(boost::system::errc::make_error_code(boost::system::errc::address_not_available)));
    EXPECT_FALSE(port_taken(error_code()));
#ifdef _WIN32
    EXPECT_TRUE(port_taken(boost::asio::error::access_denied)) << "another program's exclusive bind";
    EXPECT_EQ(rebind_patience(), milliseconds(5000));
#else
    EXPECT_FALSE(port_taken(boost::asio::error::access_denied)) << "a privileged port, not a taken one";
    EXPECT_EQ(rebind_patience(), milliseconds(0));
#endif
}

}  // namespace
}  // namespace pistavolo
