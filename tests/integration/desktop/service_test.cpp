// The embedded bridge service on its own thread, inside the test's private network namespace: the loopback
// port and its fallback, the events it posts, stopping at any moment, and the venue listener moving between
// eth-venue 10.77.0.1 and wlan-station 10.88.0.1.
#include "common/process.h"
#include "desktop/service.h"
#include "harness/bridge_harness.h"
#include "support/fake_station.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pistavolo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HttpCall;
using testing::http_request;
using testing::same_origin;

const std::string venue = "10.77.0.1";
const std::string station_side = "10.88.0.1";

std::filesystem::path static_dir() {
    const char* build = std::getenv("PISTAVOLO_BUILD");
    return build ? std::filesystem::path(build) / "static" : std::filesystem::path("static");
}

// The next event, waiting up to 10 s for the service thread to post it.
std::optional<DesktopEvent> next_event(DesktopEventQueue& events) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (auto event = events.try_take()) return event;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

std::vector<DesktopEvent> all_events(DesktopEventQueue& events) {
    std::vector<DesktopEvent> taken;
    while (auto event = events.try_take()) taken.push_back(*event);
    return taken;
}

bool accepts_connections(const std::string& address, unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address(address), port), error);
    return !error;
}

// A listening socket that holds address:port for the length of a test.
struct PortHolder {
    PortHolder(const std::string& address, unsigned short port)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address), port)) {}
    asio::io_context io;
    tcp::acceptor acceptor;
};

// One HTTP connection kept open across requests.
class KeptConnection {
public:
    KeptConnection(const std::string& address, unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
        timeval limit{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // GET / on this connection; the answer's status.
    int get_root(const std::string& host) {
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, host);
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return response.result_int();
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// A service running on a thread of its own, as the desktop program runs it.
class RunningService {
public:
    explicit RunningService(unsigned short port = 8787) : service(events, port, static_dir()) {
        thread_ = std::thread([this] { service.run(); });
    }
    ~RunningService() { end(); }

    // Stops the service and waits until run() has returned.
    void end() {
        service.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The URL of the "ready" event, which must come next.
    std::string ready_url() {
        auto event = next_event(*events);
        if (!event || event->kind != desktop_event::ready) {
            ADD_FAILURE() << "no ready event: " << (event ? event->kind : "nothing");
            return {};
        }
        return std::get<std::string>(event->value);
    }
    // The admin token from the "ready" URL; also checks the URL's form and its port.
    std::string ready_token() {
        const std::string url = ready_url();
        std::smatch parts;
        const std::regex form(R"(http://127\.0\.0\.1:(\d+)/manage/([A-Za-z0-9_-]{43}))");
        if (!std::regex_match(url, parts, form)) {
            ADD_FAILURE() << "unexpected URL " << url;
            return {};
        }
        EXPECT_EQ(std::stoi(parts[1]), service.port());
        return parts[2];
    }

    HttpCall call(std::string method, std::string target, std::string body = {}) const {
        HttpCall call;
        call.method = std::move(method);
        call.target = std::move(target);
        call.body = std::move(body);
        if (call.method == "POST") call.origin = same_origin(service.port());
        return call;
    }
    testing::HttpAnswer select(const std::string& token, const std::string& interface) const {
        boost::json::object body{{"interface", interface}};
        return http_request(service.port(), call("POST", "/manage/" + token + "/network", serialize(body)));
    }

    std::shared_ptr<DesktopEventQueue> events = std::make_shared<DesktopEventQueue>();
    Service service;

private:
    std::thread thread_;
};

std::string host_of(const std::string& address, unsigned short port) {
    return address + ":" + std::to_string(port);
}

TEST(Service, ServesTheManagementPageOnLoopbackPort8787InDesktopMode) {
    RunningService running;
    const std::string token = running.ready_token();
    EXPECT_EQ(running.service.port(), 8787);

    const auto page = http_request(8787, running.call("GET", "/manage/" + token));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    const auto network = http_request(8787, running.call("GET", "/manage/" + token + "/network"));
    ASSERT_EQ(network.status, 200);
    const auto data = boost::json::parse(network.body).as_object();
    EXPECT_EQ(data.at("desktop"), true);
    EXPECT_EQ(data.at("open_settings"), true);
}

TEST(Service, TakesAFreeLoopbackPortWhen8787IsTaken) {
    PortHolder other_program("127.0.0.1", 8787);
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    ASSERT_NE(port, 8787);

    // The bridge itself was built with the port it got: the Host check demands that one.
    HttpCall page = running.call("GET", "/manage/" + token);
    EXPECT_EQ(http_request(port, page).status, 200);
    page.host = "127.0.0.1:8787";
    EXPECT_EQ(http_request(port, page).status, 403);
}

TEST(Service, StopBeforeRunStillAnnouncesThenEndsAtOnce) {
    auto events = std::make_shared<DesktopEventQueue>();
    Service service(events, 8787, static_dir());
    service.stop();
    service.run();

    const auto posted = all_events(*events);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].kind, desktop_event::ready);
    EXPECT_EQ(posted[1], (DesktopEvent{std::string(desktop_event::stopped), {}}));
    EXPECT_FALSE(accepts_connections("127.0.0.1", service.port()));
}

TEST(Service, RepeatedAndLateStopsChangeNothing) {
    {
        auto events = std::make_shared<DesktopEventQueue>();
        Service never_run(events);
        never_run.stop();
        never_run.stop();
        EXPECT_TRUE(all_events(*events).empty());
    }

    RunningService running;
    running.ready_url();
    running.service.stop();
    running.service.stop();
    running.end();
    running.service.stop();
    EXPECT_EQ(all_events(*running.events), (std::vector<DesktopEvent>{{std::string(desktop_event::stopped), {}}}));
}

TEST(Service, StoppingClosesClientsAndEveryListenerBeforeStopped) {
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    ASSERT_EQ(running.select(token, "eth-venue|" + venue).status, 200);
    ASSERT_TRUE(accepts_connections(venue, port));
    testing::TestClient operator_page(port, "/manage/" + token + "/ws", same_origin(port));
    operator_page.read_json();  // hello

    running.service.stop();
    const auto seen = operator_page.read_close();
    EXPECT_EQ(seen.code, 1001);
    EXPECT_EQ(seen.reason, "PC bridge stopped");
    auto event = next_event(*running.events);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, desktop_event::stopped);
    EXPECT_FALSE(accepts_connections("127.0.0.1", port));
    EXPECT_FALSE(accepts_connections(venue, port));
}

// The Station answers the login's authenticated check only after the window asked the service to stop, while
// the clean-up waits for the operator's page (which reads nothing) to answer its close: the login is refused, no
// link starts, and "stopped" comes within the window's 5 s.
TEST(Service, ALoginThatTheStationAnswersAfterStopStartsNoLinkAndStoppedFollows) {
    testing::FakeStation station("10.88.0.2");
    station.script([](testing::FakeScript& script) { script.device_info.delay = 800ms; });
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    testing::TestClient operator_page(port, "/manage/" + token + "/ws", same_origin(port));

    const auto probed = http_request(
        port, running.call("POST", "/manage/" + token + "/probe", R"({"url": ")" + station.base() + "\"}"));
    ASSERT_EQ(probed.status, 200) << probed.body;
    const std::string nonce(boost::json::parse(probed.body).at("probe").as_string());
    auto login = std::async(std::launch::async, [&] {
        return http_request(port, running.call("POST", "/manage/" + token + "/connect",
                                               R"({"probe": ")" + nonce + R"(", "confirmed": true, )" +
                                                   R"("username": "operator", "password": "s3cret:word"})"));
    });
    const testing::SeenRequest authenticated{"GET", "/device-info", true};
    ASSERT_TRUE(station.wait_for([&] {
        const auto seen = station.requests();
        return std::find(seen.begin(), seen.end(), authenticated) != seen.end();
    }));

    const auto stop_asked = std::chrono::steady_clock::now();
    running.service.stop();
    std::optional<DesktopEvent> event;
    while (!event && std::chrono::steady_clock::now() - stop_asked < 5s) {
        event = running.events->try_take();
        std::this_thread::sleep_for(5ms);
    }
    if (!event) {
        // The service thread still runs and cannot be joined: end here rather than hang the test run.
        ADD_FAILURE() << "no event within 5 s of the stop";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(event->kind, desktop_event::stopped);
    running.end();
    const auto answer = login.get();
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "Station role or operator authentication rejected");
    const testing::SeenRequest opening{"GET", "/timerws", true};
    const auto seen = station.requests();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), opening), seen.end()) << "a Station link began after the stop";
}

// The sockets of this process that belong to the service: those on its port (the listener and the accepted
// connections) and those connected to the Station's port (the upstream), by inode.
std::map<ino_t, int> service_sockets(unsigned short service_port, unsigned short station_port) {
    std::map<ino_t, int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in own{}, peer{};
        socklen_t own_size = sizeof own, peer_size = sizeof peer;
        const bool ours = ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) == 0 &&
                          own.sin_family == AF_INET && ntohs(own.sin_port) == service_port;
        const bool upstream = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
                              peer.sin_family == AF_INET && ntohs(peer.sin_port) == station_port;
        if (ours || upstream) found[info.st_ino] = fd;
    }
    return found;
}

// What a program started by a plain posix_spawn (as a C library without closefrom, or another library, starts
// one) finds open: the targets of its /proc/self/fd.
std::string descriptors_of_a_started_child() {
    int ends[2];
    if (::pipe(ends) != 0) return "(no pipe)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char ls[] = "ls", long_form[] = "-l", folder[] = "/proc/self/fd";
    char* argv[] = {ls, long_form, folder, nullptr};
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, "/bin/ls", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string listing;
    char chunk[4096];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, got);
    ::close(ends[0]);
    if (failed == 0) ::waitpid(child, nullptr, 0);
    return listing;
}

TEST(Service, NoSocketOfTheServiceReachesAStartedChild) {
    testing::FakeStation station("10.88.0.2");
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    ASSERT_EQ(running.select(token, "eth-venue|" + venue).status, 200);
    testing::TestClient operator_page(port, "/manage/" + token + "/ws", same_origin(port));
    const auto probed = http_request(
        port, running.call("POST", "/manage/" + token + "/probe", R"({"url": ")" + station.base() + "\"}"));
    ASSERT_EQ(probed.status, 200) << probed.body;
    const std::string nonce(boost::json::parse(probed.body).at("probe").as_string());
    ASSERT_EQ(http_request(port, running.call("POST", "/manage/" + token + "/connect",
                                              R"({"probe": ")" + nonce + R"(", "confirmed": true, )" +
                                                  R"("username": "operator", "password": "s3cret:word"})"))
                  .status,
              200);
    ASSERT_TRUE(station.wait_for([&] { return station.open_sockets() == 1; }));

    const auto sockets = service_sockets(port, station.port());
    // The loopback and venue listeners, the operator's connection and the upstream at least.
    EXPECT_GE(sockets.size(), 4u);
    for (const auto& [inode, fd] : sockets) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited by children";
    }
    const std::string listing = descriptors_of_a_started_child();
    EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;
    for (const auto& [inode, fd] : sockets) {
        EXPECT_EQ(listing.find("socket:[" + std::to_string(inode) + "]"), std::string::npos)
            << "the child holds descriptor " << fd << ":\n"
            << listing;
    }
}

TEST(Service, MovesTheVenueListenerAndKeepsEstablishedConnections) {
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    EXPECT_FALSE(accepts_connections(venue, port));

    ASSERT_EQ(running.select(token, "eth-venue|" + venue).status, 200);
    KeptConnection spectator(venue, port);
    EXPECT_EQ(spectator.get_root(host_of(venue, port)), 200);

    ASSERT_EQ(running.select(token, "wlan-station|" + station_side).status, 200);
    EXPECT_TRUE(accepts_connections(station_side, port));
    EXPECT_FALSE(accepts_connections(venue, port));
    EXPECT_EQ(spectator.get_root(host_of("127.0.0.1", port)), 200) << "the connection stays open";
    EXPECT_TRUE(accepts_connections("127.0.0.1", port));
}

TEST(Service, AVenueAddressThatCannotBeBoundLeavesTheOldListenerServing) {
    RunningService running;
    const std::string token = running.ready_token();
    const unsigned short port = running.service.port();
    ASSERT_EQ(running.select(token, "eth-venue|" + venue).status, 200);

    PortHolder other_program(station_side, port);
    const auto refused = running.select(token, "wlan-station|" + station_side);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "Cannot open the selected network; check its connection");

    HttpCall root;
    root.connect_address = venue;
    root.host = host_of(venue, port);
    EXPECT_EQ(http_request(port, root).status, 200);
}

TEST(Service, TheSettingsHookAnswersWithTheLaunchersRecord) {
    // With no settings program on the search path the launcher answers ok false, which the bridge turns
    // into its refusal; nothing is started.
    ::setenv("PATH", "/nonexistent", 1);
    RunningService running;
    const std::string token = running.ready_token();
    const auto answer = http_request(running.service.port(), running.call("POST", "/manage/" + token + "/open-settings",
                                                                         R"({"panel": "wifi"})"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "Open the PC network settings manually");
}

TEST(Service, AFailedLoopbackBindIsReportedThenStopped) {
    // Without 127.0.0.1 in this namespace neither 8787 nor a free port can be bound.
    const auto removed = run_captured({"ip", "addr", "del", "127.0.0.1/8", "dev", "lo"}, 10s);
    ASSERT_EQ(removed.exit_status, 0);

    auto events = std::make_shared<DesktopEventQueue>();
    Service service(events);
    service.run();
    EXPECT_EQ(all_events(*events),
              (std::vector<DesktopEvent>{{std::string(desktop_event::error), std::string(service_failure_text)},
                                         {std::string(desktop_event::stopped), {}}}));
}

}  // namespace
}  // namespace pistavolo
