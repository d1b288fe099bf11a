#include "common/exclusive_bind.h"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace pistavolo {

void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code error;
    bind_exclusively(acceptor, endpoint, error);
    if (error) throw boost::system::system_error(error, "bind");
}

boost::system::error_code bind_with_patience(const std::function<boost::system::error_code()>& bind,
                                             std::chrono::milliseconds patience,
                                             const std::function<void(std::chrono::milliseconds)>& wait,
                                             const std::function<void()>& on_wait, std::chrono::milliseconds pause) {
    std::chrono::milliseconds waited{0};
    for (;;) {
        const boost::system::error_code error = bind();
        if (!error || !port_taken(error) || waited >= patience) return error;
        if (waited.count() == 0 && on_wait) on_wait();
        const auto step = std::min(pause, patience - waited);
        wait(step);
        waited += step;
    }
}

}  // namespace pistavolo
