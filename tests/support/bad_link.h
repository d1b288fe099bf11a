#pragma once
// A bad network between a client and a server, in user space: a TCP relay that listens in place of the server
// and passes each connection's bytes on with a delay, loss, a rate cap or not at all, as a crowded access point
// or a link at the edge of its range does. Real TCP runs on both sides; loss shows as TCP shows it to the ends,
// as a direction that stands still until the lost segment is sent again.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pistavolo::testing {

struct LinkConditions {
    double delay = 0.0;   // seconds added to every byte's way, in each direction
    double loss = 0.0;    // share of segments lost; each lost one holds its direction for `resend` seconds
    double resend = 0.3;  // how long a lost segment takes to be sent again
    double rate = 0.0;    // bytes a second in each direction; 0: no cap
    bool black_hole = false;  // nothing passes in either direction, and nothing is closed
};

class BadLink {
public:
    // Listens on listen_address:listen_port (0: any free port) and relays every connection to
    // target_address:target_port, on a thread of its own.
    BadLink(const std::string& listen_address, unsigned short listen_port, const std::string& target_address,
            unsigned short target_port, LinkConditions conditions = {});
    // Stops listening and cuts every connection.
    ~BadLink();
    BadLink(const BadLink&) = delete;
    BadLink& operator=(const BadLink&) = delete;

    // Applies to every connection from now on; callable from any thread.
    void set(const LinkConditions& conditions);
    unsigned short port() const { return port_; }
    // Connections relayed and still open at both ends.
    std::size_t open_connections() const { return open_; }

    struct Shared;  // with the relay's coroutines

private:
    boost::asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    unsigned short port_ = 0;
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

}  // namespace pistavolo::testing
