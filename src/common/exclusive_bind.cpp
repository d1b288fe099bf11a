#include "common/exclusive_bind.h"

#include <boost/system/system_error.hpp>

namespace pistavolo {

void bind_exclusively(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code error;
    bind_exclusively(acceptor, endpoint, error);
    if (error) throw boost::system::system_error(error, "bind");
}

}  // namespace pistavolo
