// What keeps the PC awake while the operator is logged in to the Station, seen from a stand-in logind
// (fake-login1) on a private system bus: the bridge in this process with a fake clock, and pistavolo-bridge as
// the operator runs it. The stand-in records every Inhibit call and sees its descriptor closed.
#include "integration/link/link_test.h"
#include "support/bridge_process.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace pistavolo::testing {
namespace {

// Points the system bus of this process, and of every program it starts, at `address` while it lives.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address) {
        if (const char* old = std::getenv(variable)) old_ = old;
        setenv(variable, address.c_str(), 1);
    }
    ~SystemBusAddress() {
        if (old_) {
            setenv(variable, old_->c_str(), 1);
        } else {
            unsetenv(variable);
        }
    }
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

private:
    static constexpr const char* variable = "DBUS_SYSTEM_BUS_ADDRESS";
    std::optional<std::string> old_;
};

// Debian's dbus-daemon on a socket in a folder of its own, open to everything this test does.
class PrivateBus {
public:
    PrivateBus() {
        char folder[] = "/tmp/pistavolo-bus-XXXXXX";
        folder_ = mkdtemp(folder);
        std::ofstream(folder_ / "bus.conf")
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN")"
               "\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <listen>unix:path=" << (folder_ / "bus").string() << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        daemon_ = std::make_unique<BridgeProcess>(
            std::vector<std::string>{"--config-file=" + (folder_ / "bus.conf").string(), "--nofork", "--nopidfile",
                                     "--nosyslog", "--print-address"},
            "/usr/bin/dbus-daemon");
        EXPECT_TRUE(daemon_->wait_for_output("\n")) << "dbus-daemon: " << daemon_->stderr_text;
        address = daemon_->stdout_text.substr(0, daemon_->stdout_text.find('\n'));
    }
    ~PrivateBus() {
        daemon_.reset();
        std::filesystem::remove_all(folder_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address;

private:
    std::filesystem::path folder_;
    std::unique_ptr<BridgeProcess> daemon_;
};

// fake-login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names, and what it has said.
class Login1 {
public:
    explicit Login1(std::vector<std::string> options = {})
        : process_(std::move(options), std::string(std::getenv("PISTAVOLO_BUILD")) + "/fake-login1") {
        EXPECT_TRUE(process_.wait_for_output("ready\n")) << "fake-login1: " << process_.stderr_text;
    }

    bool inhibited(int number, double seconds = 10.0) {
        return process_.wait_for_output("inhibit " + std::to_string(number) + " ", seconds);
    }
    bool released(int number, double seconds = 10.0) {
        return process_.wait_for_output("released " + std::to_string(number) + "\n", seconds);
    }
    // Everything said so far, after looking `seconds` for more.
    const std::string& said(double seconds = 0.3) {
        process_.wait_for_output("(nothing)", seconds);
        return process_.stdout_text;
    }
    int calls(double seconds = 0.3) {
        int count = 0;
        const std::string& text = said(seconds);
        for (auto at = text.find("inhibit "); at != std::string::npos; at = text.find("inhibit ", at + 1)) ++count;
        return count;
    }
    // The line of the `number`th call.
    std::string call(int number) {
        const std::string& text = said(0);
        auto at = text.find("inhibit " + std::to_string(number) + " ");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    }
    // The inode of the pipe handed out by that call, as /proc shows it: "pipe:[INODE]".
    std::string pipe(int number) {
        std::string line = call(number);
        auto at = line.find(" pipe=");
        return at == std::string::npos ? std::string() : "pipe:[" + line.substr(at + 6) + "]";
    }

private:
    BridgeProcess process_;
};

const char* const expected_call =
    "what=sleep:idle who=Pistavolo PC why=Cronometraje en curso mode=block";

// ---- The bridge in this process --------------------------------------------------------------------------------

class AwakeTest : public LinkTest {
protected:
    KeepAwake::State hold_state() {
        return bridge.on_loop([this] { return bridge.bridge->awake.state(); });
    }
    bool wait_for_hold(KeepAwake::State state) {
        return bridge.wait_until([this, state] { return bridge.bridge->awake.state() == state; });
    }

    PrivateBus bus;
    SystemBusAddress address{bus.address};
};

TEST_F(AwakeTest, HeldFromTheLoginUntilTheOperatorDisconnects) {
    Login1 login1;
    EXPECT_EQ(login1.calls(), 0) << "nothing is held before a login";
    connect_station();
    ASSERT_TRUE(login1.inhibited(1));
    EXPECT_NE(login1.call(1).find(expected_call), std::string::npos) << login1.call(1);
    EXPECT_TRUE(wait_for_hold(KeepAwake::State::held));

    EXPECT_EQ(disconnect().status, 200);
    EXPECT_TRUE(login1.released(1));
    EXPECT_FALSE(bridge.on_loop([this] { return bridge.bridge->awake.holding(); }));
    EXPECT_EQ(login1.calls(), 1);
}

TEST_F(AwakeTest, OneHoldPerLoginKeptThroughLossesAndReconnections) {
    Login1 login1;
    auto operator_window = open_operator();
    connect_station();
    ASSERT_TRUE(login1.inhibited(1));

    // The Station drops the link, then refuses the credentials for a while, then takes them again.
    station.close_sockets();
    read_through(*operator_window, status_with_link("disconnected"));
    station.script([](FakeScript& s) { s.password = "changed"; });
    bridge.advance(3.0);
    read_through(*operator_window, status_with_link("connecting"));
    read_through(*operator_window, status_with_link("disconnected"));
    station.restart([](FakeScript& s) { s = FakeScript{}; });
    bridge.advance(3.0);
    read_through(*operator_window, status_with_link("stale"));
    EXPECT_FALSE(login1.released(1, 0.5)) << "let go while still logged in";
    EXPECT_EQ(login1.calls(), 1) << "asked again on a reconnection";

    // A new login after the disconnect is a new hold.
    ASSERT_EQ(disconnect().status, 200);
    EXPECT_TRUE(login1.released(1));
    connect_station();
    ASSERT_TRUE(login1.inhibited(2));
    ASSERT_EQ(disconnect().status, 200);
    EXPECT_TRUE(login1.released(2));
}

TEST_F(AwakeTest, LetGoWhenTheLinkEndsForGoodWithoutADisconnect) {
    Login1 login1;
    connect_station();
    ASSERT_TRUE(login1.inhibited(1));
    ASSERT_TRUE(wait_for_hold(KeepAwake::State::held));

    // The upstream worker ends by itself, as after an unexpected failure: no link follows until the operator
    // disconnects and logs in again, so nothing keeps the PC awake meanwhile.
    bridge.on_loop([this] { bridge.bridge->worker.cancel(); });
    EXPECT_TRUE(login1.released(1));
    EXPECT_TRUE(wait_for_link("disconnected"));
    EXPECT_EQ(login("any nonce").status, 409) << "still logged in until the disconnect";

    EXPECT_EQ(disconnect().status, 200);
    connect_station();
    EXPECT_TRUE(login1.inhibited(2));
}

TEST_F(AwakeTest, AnAnswerArrivingAfterTheDisconnectIsClosedAtOnce) {
    Login1 login1({"--delay-ms", "4000"});
    ASSERT_EQ(login(fresh_probe()).status, 200) << "the login does not wait for logind";
    ASSERT_TRUE(login1.inhibited(1));
    EXPECT_EQ(hold_state(), KeepAwake::State::asking);
    ASSERT_EQ(disconnect().status, 200);
    EXPECT_EQ(login1.calls(0), 1);
    // logind's answer comes after the disconnect: its descriptor is closed with no one holding it.
    EXPECT_TRUE(login1.released(1));
    EXPECT_FALSE(bridge.on_loop([this] { return bridge.bridge->awake.holding(); }));
}

TEST_F(AwakeTest, ShutDownLetsGoFirst) {
    Login1 login1;
    connect_station();
    ASSERT_TRUE(login1.inhibited(1));
    ASSERT_TRUE(wait_for_hold(KeepAwake::State::held));
    bridge.stop();
    EXPECT_TRUE(login1.released(1));
}

// Without an answering logind the login and the link go on as ever, and nothing claims the PC is kept awake.
struct WithoutLogind {
    const char* why;
    bool bus;                         // a private bus is running
    std::vector<std::string> login1;  // fake-login1's options, when it runs
    KeepAwake::State state;
};

void PrintTo(const WithoutLogind& c, std::ostream* out) { *out << c.why; }

class AwakeWithoutLogind : public LinkTest, public ::testing::WithParamInterface<WithoutLogind> {};

TEST_P(AwakeWithoutLogind, TheLinkGoesOnAndNothingIsHeld) {
    const auto& c = GetParam();
    std::optional<PrivateBus> bus;
    if (c.bus) bus.emplace();
    SystemBusAddress address(bus ? bus->address : "unix:path=/nonexistent/pistavolo-bus");
    std::optional<Login1> login1;
    if (!c.login1.empty()) login1.emplace(c.login1);

    auto operator_window = open_operator();
    ASSERT_NO_FATAL_FAILURE(connect_station());
    read_through(*operator_window, status_with_link("stale"));
    EXPECT_TRUE(bridge.wait_until([&] { return bridge.bridge->awake.state() == c.state; }));
    if (login1) {
        EXPECT_TRUE(login1->inhibited(1));
    }
    EXPECT_EQ(disconnect().status, 200);
    read_through(*operator_window, status_with_link("disconnected"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AwakeWithoutLogind,
    ::testing::Values(WithoutLogind{"no system bus at all", false, {}, KeepAwake::State::unavailable},
                      WithoutLogind{"a bus without logind", true, {}, KeepAwake::State::unavailable},
                      WithoutLogind{"a logind that never answers", true, {"--silent"}, KeepAwake::State::asking}),
    [](const auto& info) {
        std::string name = info.param.why;
        for (auto& c : name) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// ---- pistavolo-bridge as the operator runs it --------------------------------------------------------------------

class AwakeProgram : public ::testing::Test {
protected:
    static constexpr unsigned short port = 18795;

    void start() {
        operator_window.reset();
        program = std::make_unique<BridgeProcess>(
            std::vector<std::string>{"--lan-ip", "10.77.0.1", "--port", std::to_string(port)});
        ASSERT_TRUE(program->wait_for_output("Ctrl+C")) << program->stdout_text;
        const std::string& out = program->stdout_text;
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
        auto at = out.find(prefix);
        manage_path = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    }

    HttpAnswer manage(const std::string& route, const std::string& body) {
        return post_same_origin(port, manage_path + route, body);
    }

    void log_in() {
        auto probed = manage("/probe", R"({"url": ")" + station.base() + "\"}");
        ASSERT_EQ(probed.status, 200) << probed.body;
        const std::string nonce(boost::json::parse(probed.body).at("probe").as_string());
        auto answer = manage("/connect", R"({"probe": ")" + nonce +
                                             R"(", "confirmed": true, "username": "operator", "password": "s3cret:word"})");
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // The program's descriptor for `pipe` ("pipe:[INODE]"): its number, or nothing.
    std::optional<std::string> descriptor_of(const std::string& pipe) {
        const auto folder = "/proc/" + std::to_string(program->pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() == pipe) {
                return entry.path().filename().string();
            }
        }
        return std::nullopt;
    }

    PrivateBus bus;
    SystemBusAddress address{bus.address};
    FakeStation station{"10.88.0.2"};
    std::unique_ptr<BridgeProcess> program;
    std::string manage_path;
    std::unique_ptr<TestClient> operator_window;
};

TEST_F(AwakeProgram, HoldsLogindsDescriptorCloseOnExecWhileLoggedIn) {
    Login1 login1;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(log_in());
    ASSERT_TRUE(login1.inhibited(1));
    EXPECT_NE(login1.call(1).find(expected_call), std::string::npos) << login1.call(1);

    // The program holds the writing end that logind handed out, and no program it starts inherits it.
    std::optional<std::string> descriptor;
    for (int look = 0; look < 100 && !descriptor; ++look) {
        descriptor = descriptor_of(login1.pipe(1));
        if (!descriptor) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(descriptor) << "the program does not hold " << login1.pipe(1);
    std::ifstream info("/proc/" + std::to_string(program->pid()) + "/fdinfo/" + *descriptor);
    std::string field, flags;
    while (info >> field && field != "flags:") {}
    info >> flags;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "not close-on-exec: flags " << flags;

    EXPECT_EQ(manage("/disconnect", "").status, 200);
    EXPECT_TRUE(login1.released(1));
    program->signal(SIGTERM);
    EXPECT_EQ(program->finish(), 0) << program->stderr_text;
}

TEST_F(AwakeProgram, EveryWayTheProgramEndsLetsThePCSleep) {
    const struct {
        const char* why;
        std::vector<int> signals;
        int status;
    } cases[] = {
        {"SIGTERM", {SIGTERM}, 0},
        {"Ctrl+C", {SIGINT}, 0},
        // The clean-up waits for the operator's window, which reads nothing: the second signal ends it at once.
        {"a second signal during the clean-up", {SIGINT, SIGTERM}, 128 + SIGTERM},
        {"killed", {SIGKILL}, 128 + SIGKILL},
    };
    Login1 login1;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_NO_FATAL_FAILURE(start());
        operator_window = std::make_unique<TestClient>(port, manage_path + "/ws", same_origin(port));
        ASSERT_NO_FATAL_FAILURE(log_in());
        ASSERT_TRUE(login1.inhibited(++number));
        for (int signal : c.signals) {
            program->signal(signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        auto status = program->finish_within(8.0);
        ASSERT_TRUE(status.has_value()) << "the program still runs";
        EXPECT_EQ(*status, c.status) << program->stderr_text;
        EXPECT_TRUE(login1.released(number));
    }
}

}  // namespace
}  // namespace pistavolo::testing
