// Linux and macOS: SIGINT and SIGTERM through Asio's signal set.
#include "common/stop_requests.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>

namespace pistavolo {

struct StopRequests::Impl {
    Impl(boost::asio::io_context& io, std::function<void()> stop) : signals(io, SIGINT, SIGTERM), stop(std::move(stop)) {}

    void wait() {
        signals.async_wait([this](const boost::system::error_code& error, int number) {
            if (error) return;
            if (requested) {
                // Another request while the clean stop runs: end now, by the signal's default action.
                std::signal(number, SIG_DFL);
                std::raise(number);
                std::_Exit(128 + number);
            }
            requested = true;
            stop();
            wait();
        });
    }

    boost::asio::signal_set signals;
    std::function<void()> stop;
    bool requested = false;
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
