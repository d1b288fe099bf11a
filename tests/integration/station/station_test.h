#pragma once
// A fake Station and a Station client on one test event loop.
#include "server/station_client.h"
#include "server/station_error.h"
#include "support/fake_station.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace pistavolo::testing {

class StationTest : public ::testing::Test {
protected:
    explicit StationTest(StationLimits limits = {}) : client(io.get_executor(), limits) {}

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return run_task(io, std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { run_task(io, std::move(task)); }

    // The text of the StationError that `task` ends with; "no failure" or "other failure" otherwise.
    template <typename T>
    std::string failure_of(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
            return "no failure";
        } catch (const StationError& e) {
            return e.what();
        } catch (const std::exception&) {
            return "other failure";
        }
    }

    boost::asio::io_context io;
    FakeStation station{io};
    StationClient client;
};

}  // namespace pistavolo::testing
