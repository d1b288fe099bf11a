#include "desktop/reactivation.h"
#include "desktop/single_instance.h"

#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::content_of;
using testing::put;

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a free loopback port that nobody accepts from.
class Listener {
public:
    Listener() {
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_.fd(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    int fd() const { return socket_.fd(); }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// A port with nothing listening on it.
std::uint16_t closed_port() {
    return Listener().port();
}

// The threads of this process, as the system counts them.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

bool connects(std::uint16_t port) {
    Socket socket;
    sockaddr_in address = loopback(port);
    return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Sends `request` and reads the whole answer until the server closes.
std::string send_raw(std::uint16_t port, std::string_view request) {
    Socket socket;
    sockaddr_in address = loopback(port);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "(refused)";
    ::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[1024];
    for (ssize_t got; (got = ::recv(socket.fd(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    return answer;
}

// A server that answers every connection with the same text, counting them.
class FixedAnswerServer {
public:
    explicit FixedAnswerServer(std::string answer) : answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            for (;;) {
                int connection = ::accept(listener_.fd(), nullptr, nullptr);
                if (connection < 0) return;
                if (stopping_) {
                    ::close(connection);
                    return;
                }
                ++connections_;
                char buffer[4096];
                ::recv(connection, buffer, sizeof buffer, 0);
                ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    ~FixedAnswerServer() {
        stopping_ = true;
        connects(port());
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_; }

private:
    std::string answer_;
    Listener listener_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

struct StateFileFields {
    std::uint16_t port = 0;
    std::string token;
};

// The state file must be exactly {"port": N, "token": "<43 base64url characters>"} and nothing else.
std::optional<StateFileFields> exact_state_file(const std::string& text) {
    static const std::regex shape(R"re(\{"port": ([1-9][0-9]{0,4}), "token": "([A-Za-z0-9_-]{43})"\})re");
    std::smatch match;
    if (!std::regex_match(text, match, shape)) return std::nullopt;
    return StateFileFields{static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

std::string reactivation_request(std::string_view method_and_target, std::string_view authorization) {
    std::string request = std::string(method_and_target) + " HTTP/1.0\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    return request + "Content-Length: 0\r\n\r\n";
}

class SingleInstanceTest : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    std::shared_ptr<DesktopEventQueue> events = std::make_shared<DesktopEventQueue>();
    std::vector<std::chrono::milliseconds> pauses;

    // A later start whose pauses between attempts are recorded instead of slept.
    std::unique_ptr<SingleInstance> later_start(std::function<void()> on_pause = {}) {
        return std::make_unique<SingleInstance>([this, on_pause](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            if (on_pause) on_pause();
        });
    }

    int events_of_kind(std::string_view kind) {
        int count = 0;
        while (auto event = events->try_take()) {
            if (event->kind == kind && std::holds_alternative<std::monostate>(event->value)) ++count;
        }
        return count;
    }

    StateFileFields served_state(const SingleInstance& instance) {
        auto fields = exact_state_file(content_of(instance.state()));
        EXPECT_TRUE(fields) << content_of(instance.state());
        return fields.value_or(StateFileFields{});
    }
};

TEST_F(SingleInstanceTest, ALaterStartReachesTheFirstAndChangesNothing) {
    // Proxies from the environment must never be used for the loopback request.
    testing::ScopedEnvironment http_proxy("http_proxy", "http://127.0.0.1:9");
    testing::ScopedEnvironment all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    const std::string state_before = content_of(first.state());

    auto later = later_start();
    EXPECT_EQ(later->directory(), first.directory());
    EXPECT_FALSE(later->acquire());
    EXPECT_TRUE(later->reopen());
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(events_of_kind("open"), 1);

    later->close();
    later.reset();
    EXPECT_EQ(content_of(first.state()), state_before);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(first.directory())) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"instance.json", "instance.lock"}));
}

TEST_F(SingleInstanceTest, StateFileHoldsTheServersPortAndAFreshTokenOwnerOnly) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    const StateFileFields fields = served_state(first);
    struct stat status {};
    ASSERT_EQ(::lstat(first.state().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600);
    EXPECT_EQ(send_raw(fields.port, reactivation_request("POST /open", "Bearer " + fields.token)),
              "HTTP/1.0 204 No Content\r\n\r\n");
    EXPECT_EQ(events_of_kind("open"), 1);
}

TEST_F(SingleInstanceTest, AnswersOnlyTheExactRequest) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    const StateFileFields fields = served_state(first);
    const std::string bearer = "Bearer " + fields.token;
    const struct {
        std::string request;
        std::string status_line;
    } cases[] = {
        {reactivation_request("POST /open", "Bearer wrong"), "HTTP/1.0 403 Forbidden"},
        {reactivation_request("POST /open", ""), "HTTP/1.0 403 Forbidden"},
        {reactivation_request("POST /open?x", bearer), "HTTP/1.0 403 Forbidden"},
        {reactivation_request("POST /open", bearer + "\xc3\xa9"), "HTTP/1.0 403 Forbidden"},
        {reactivation_request("GET /open", bearer), "HTTP/1.0 501 Not Implemented"},
        {reactivation_request("POST /open", bearer), "HTTP/1.0 204 No Content"},
    };
    for (const auto& c : cases) {
        const std::string answer = send_raw(fields.port, c.request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request;
    }
    EXPECT_EQ(events_of_kind("open"), 1) << "only the accepted request moves the window";
}

TEST_F(SingleInstanceTest, ASilentCallerDoesNotHoldUpTheNext) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    Socket silent;
    sockaddr_in address = loopback(served_state(first).port);
    ASSERT_EQ(::connect(silent.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(later_start()->reopen());
    EXPECT_TRUE(pauses.empty());
}

// Any local user may connect to the reactivation port. Thousands of silent connections, all still open on the
// caller's side, neither start threads nor keep the server's descriptors, and a later start still gets through.
TEST_F(SingleInstanceTest, AFloodOfConnectionsCostsNoThreadsAndALaterStartStillGetsThrough) {
    constexpr std::size_t flood = 3000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 2 * flood + 256) {
        GTEST_SKIP() << "descriptor limit " << files.rlim_cur << " too low for the flood";
    }
    const std::size_t threads_before = thread_count();
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    sockaddr_in address = loopback(served_state(first).port);
    std::vector<std::unique_ptr<Socket>> silent;
    for (std::size_t i = 0; i < flood; ++i) {
        silent.push_back(std::make_unique<Socket>());
        ASSERT_EQ(::connect(silent.back()->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    }
    // The server closes all but a few of them as it accepts them: their callers see the end of the stream.
    std::vector<bool> closed(flood, false);
    std::size_t closed_count = 0;
    std::size_t most_threads = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (closed_count < flood - 16 && std::chrono::steady_clock::now() < give_up) {
        most_threads = std::max(most_threads, thread_count());
        for (std::size_t i = 0; i < flood; ++i) {
            char byte;
            if (closed[i] || ::recv(silent[i]->fd(), &byte, 1, MSG_DONTWAIT) != 0) continue;
            closed[i] = true;
            ++closed_count;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(closed_count, flood - 16);
    EXPECT_LE(most_threads, threads_before + 2);
    // The silent connections that are left stay open, and a later start gets its answer at the first attempt.
    EXPECT_TRUE(later_start()->reopen());
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(events_of_kind("open"), 1);
    EXPECT_LE(thread_count(), threads_before + 2);
}

TEST_F(SingleInstanceTest, CloseStopsTheServerRemovesTheStateFileAndReleasesTheLock) {
    auto first = std::make_unique<SingleInstance>();
    ASSERT_TRUE(first->acquire());
    first->serve(events);
    const std::uint16_t port = served_state(*first).port;
    first->close();
    EXPECT_FALSE(fs::exists(first->state()));
    EXPECT_TRUE(fs::exists(first->directory() / "instance.lock"));
    EXPECT_FALSE(connects(port));
    first->close();  // a second close finds nothing to do

    SingleInstance next;
    EXPECT_TRUE(next.acquire());
}

TEST_F(SingleInstanceTest, ALaterStartLeavesTheFirstsFilesAloneWhenItCloses) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve(events);
    {
        auto later = later_start();
        EXPECT_FALSE(later->acquire());
    }  // destroyed: closes what it has, which is nothing
    EXPECT_TRUE(fs::exists(first.state()));
    EXPECT_FALSE(later_start()->acquire());
}

TEST_F(SingleInstanceTest, StaleStateFileIsReplacedAndItsTokenRefused) {
    const std::string old_token(43, 'A');
    fs::create_directories(home.private_directory());
    const fs::path state = home.private_directory() / "instance.json";
    put(state, "{\"port\": " + std::to_string(closed_port()) + ", \"token\": \"" + old_token + "\"}");
    fs::permissions(state, fs::perms(0644));

    SingleInstance next;
    ASSERT_TRUE(next.acquire()) << "a killed instance's lock went with its process";
    next.serve(events);
    const StateFileFields fields = served_state(next);
    EXPECT_NE(fields.token, old_token);
    struct stat status {};
    ASSERT_EQ(::lstat(state.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600);
    const std::string answer = send_raw(fields.port, reactivation_request("POST /open", "Bearer " + old_token));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(events_of_kind("open"), 0);
}

TEST_F(SingleInstanceTest, GivesUpAfterThirtyFailedAttempts) {
    fs::create_directories(home.private_directory());
    const fs::path state = home.private_directory() / "instance.json";
    FixedAnswerServer refusing("HTTP/1.0 403 Forbidden\r\n\r\n");
    const struct {
        const char* name;
        std::string content;  // empty: no state file at all
    } cases[] = {
        {"no state file", ""},
        {"nothing listens", "{\"port\": " + std::to_string(closed_port()) + ", \"token\": \"t\"}"},
        {"error status", "{\"port\": " + std::to_string(refusing.port()) + ", \"token\": \"t\"}"},
        {"token missing", "{\"port\": " + std::to_string(refusing.port()) + "}"},
        {"not complete JSON", "{\"port\": 12"},
    };
    for (const auto& c : cases) {
        fs::remove(state);
        if (!c.content.empty()) put(state, c.content);
        pauses.clear();
        EXPECT_FALSE(later_start()->reopen()) << c.name;
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(29, 100ms)) << c.name;
    }
    EXPECT_EQ(refusing.connections(), 30) << "one request per attempt, none for the missing token";
}

TEST_F(SingleInstanceTest, AnUnusablePortEndsTheAttemptsAtOnce) {
    fs::create_directories(home.private_directory());
    const fs::path state = home.private_directory() / "instance.json";
    for (const char* port : {"\"8123\"", "8123.0", "8.123e3", "true", "null", "0", "-1", "70000"}) {
        put(state, std::string("{\"port\": ") + port + ", \"token\": \"t\"}");
        pauses.clear();
        EXPECT_FALSE(later_start()->reopen()) << port;
        EXPECT_TRUE(pauses.empty()) << port;
    }
}

TEST_F(SingleInstanceTest, OnlyA204Confirms) {
    fs::create_directories(home.private_directory());
    const fs::path state = home.private_directory() / "instance.json";
    const struct {
        const char* answer;
        bool confirmed;
    } cases[] = {
        {"HTTP/1.0 204 No Content\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 202 Accepted\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        FixedAnswerServer server(c.answer);
        put(state, "{\"port\": " + std::to_string(server.port()) + ", \"token\": \"t\"}");
        pauses.clear();
        EXPECT_EQ(later_start()->reopen(), c.confirmed) << c.answer;
        EXPECT_TRUE(pauses.empty()) << "a success status ends the attempts: " << c.answer;
        EXPECT_EQ(server.connections(), 1);
    }
}

// The first instance holds the lock but is still starting: first no state file, then a half-written one,
// then the real one with the server behind it.
TEST_F(SingleInstanceTest, KeepsTryingWhileTheFirstIsStillStarting) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    auto later = later_start([&] {
        if (pauses.size() == 2) put(first.state(), "{\"port\": 4");
        if (pauses.size() == 5) first.serve(events);
    });
    EXPECT_FALSE(later->acquire());
    EXPECT_TRUE(later->reopen());
    EXPECT_EQ(pauses.size(), 5u);
    EXPECT_EQ(events_of_kind("open"), 1);
}

TEST_F(SingleInstanceTest, RequestWithoutAnswerEndsAtItsTimeLimit) {
    Listener never_accepts;
    EXPECT_EQ(send_reactivation_request(never_accepts.port(), "t", 50ms), std::nullopt);
    EXPECT_EQ(send_reactivation_request(closed_port(), "t", 500ms), std::nullopt);
}

TEST_F(SingleInstanceTest, ServeNeverWritesThroughALink) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    const fs::path outside = home.root() / "outside";
    put(outside, "keep me");
    fs::create_symlink(outside, first.state());
    EXPECT_THROW(first.serve(events), OperatingSystemError);
    EXPECT_EQ(content_of(outside), "keep me");
}

}  // namespace
}  // namespace pistavolo
