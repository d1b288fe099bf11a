// Linux and macOS: SIGINT and SIGTERM through Asio's signal set.
#include "common/stop_requests.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace pistavolo {

struct StopRequests::Impl {
    Impl(boost::asio::io_context& io, std::function<void()> stop) : signals(io, SIGINT, SIGTERM), stop(std::move(stop)) {}

    void wait() {
        signals.async_wait([this](const boost::system::error_code& error, int) {
            if (error) return;
            stop();
            wait();
        });
    }

    boost::asio::signal_set signals;
    std::function<void()> stop;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> stop)
    : impl_(std::make_unique<Impl>(io, std::move(stop))) {
    impl_->wait();
}

StopRequests::~StopRequests() = default;

void StopRequests::cancel() {
    boost::system::error_code ignored;
    impl_->signals.cancel(ignored);
}

}  // namespace pistavolo
