// One device on the venue network opens connections and never sends a request, reopening every one the bridge
// ends, far beyond the bridge's descriptor limit. The operator on this PC, the Station link and, once the flood
// stops, the spectators must not notice.
#include "integration/load/bridge_under_load.h"
#include "server/connection_limits.h"

#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pistavolo::testing {
namespace {

// Keeps `count` connections from the venue peer to the bridge's venue address, opened without waiting for
// them to be accepted; one that the bridge ends is opened again, up to a thousand a second.
class VenueFlood {
public:
    explicit VenueFlood(std::size_t count) : thread_([this, count] { run(count); }) {}
    ~VenueFlood() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t opened() const { return opened_; }

private:
    static int open_one() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, venue_peer, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(bridge_port);
        ::inet_pton(AF_INET, venue_address, &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run(std::size_t count) {
        std::vector<pollfd> connections(count, pollfd{-1, POLLIN, 0});
        while (!stopping_) {
            ::poll(connections.data(), connections.size(), 0);
            std::size_t budget = 50;  // every 50 ms
            for (auto& connection : connections) {
                if (connection.fd >= 0 && (connection.revents & (POLLIN | POLLHUP | POLLERR))) {
                    ::close(connection.fd);  // ended by the bridge, or refused
                    connection.fd = -1;
                }
                connection.revents = 0;
                if (connection.fd < 0 && budget > 0) {
                    --budget;
                    connection.fd = open_one();
                    ++opened_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto& connection : connections) {
            if (connection.fd >= 0) ::close(connection.fd);
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

class ConnectionFlood : public BridgeUnderLoad {
protected:
    // The usual soft limit of a Linux desktop session, here also the hard one: raising it gains nothing, so the
    // bridge's own bounds must keep the room.
    ConnectionFlood() { bridge_descriptor_limit = 1024; }

    // The operator's page from this PC, as its browser asks for it; the seconds it took, or a failure.
    double operator_request_takes() {
        auto started = std::chrono::steady_clock::now();
        RawConnection page("127.0.0.1", "127.0.0.1");
        page.send("GET " + manage_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_port) +
                  "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(page.read_answer(5.0)) << "no answer within 5 s: " << page.received.substr(0, 100);
        EXPECT_EQ(page.answer_status(), 200);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
};

MessageTest with_clients(std::int64_t count) {
    return [count](const boost::json::object& message) {
        return type_of(message) == "state" && message.at("clients").as_int64() == count;
    };
}

TEST_F(ConnectionFlood, OneVenueAddressCannotLockOutTheOperatorTheStationLinkOrTheSpectators) {
    const auto limits = connection_limits_for(1024);
    VenueFlood flood(1100);
    auto deadline = after_seconds(20);
    while (flood.opened() < 1100 && seconds_left(deadline) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(flood.opened(), 1100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for the bridge to take what it takes

    // The operator's requests on loopback are answered at once.
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        slowest = std::max(slowest, operator_request_takes());
        if (HasFatalFailure() || HasFailure()) break;
    }
    ASSERT_FALSE(HasFailure()) << "the operator was locked out";
    // What the bridge holds of the flood stays within the one address's share.
    const auto during = figures();
    EXPECT_LE(during.open_descriptors, baseline.open_descriptors + static_cast<long>(limits.per_venue_address) + 8)
        << "baseline " << baseline.open_descriptors;

    // Another venue device still gets in: the flood holds its own address's share only.
    open_spectator()->close();

    // The Station link comes back after a loss, and carries commands.
    station->close_sockets();
    ASSERT_TRUE(operator_window->read_until(status_with_link("disconnected"), 10));
    ASSERT_TRUE(operator_window->read_until(status_with_link("stale"), 20))
        << "the link did not come back: " << boost::json::serialize(operator_window->last());
    ASSERT_NO_FATAL_FAILURE(expect_command_acknowledged());
    const std::size_t flood_size = flood.opened();
    flood.stop();

    // Spectators up to the client limit get in once the flood has stopped.
    std::vector<std::unique_ptr<TestClient>> spectators;
    for (int i = 0; i < 9; ++i) spectators.push_back(open_spectator());
    ASSERT_TRUE(operator_window->read_until(with_clients(10)));
    std::cout << "[figures] flood of " << flood_size << " connection attempts from one venue address: the bridge held "
              << during.open_descriptors - baseline.open_descriptors
              << " descriptors more than its baseline; slowest operator request " << slowest << " s" << std::endl;
    for (auto& spectator : spectators) spectator->close();
    spectators.clear();
    ASSERT_TRUE(operator_window->read_until(with_clients(1)));
    expect_recovered("a flood of connections from one venue address");
}

}  // namespace
}  // namespace pistavolo::testing
