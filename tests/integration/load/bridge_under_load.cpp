#include "integration/load/bridge_under_load.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pistavolo::testing {

namespace json = boost::json;

namespace {

// How far the bridge's resident size may stay above its baseline after a scenario. Under ASan freed memory
// returns to the allocator's caches, not to the kernel, so what a scenario once needed (hundreds of connection
// buffers, a flood's messages in flight) partly stays resident; a leak of the per-connection or per-message kind
// that the scenarios drive grows far beyond this, and LeakSanitizer reports unreachable blocks at the clean exit.
constexpr long memory_tolerance_kib = 24 * 1024;

// Loopback and the venue address both carry Host 127.0.0.1:PORT for the harness clients; the bridge accepts it
// on every listener.
std::string bridge_origin() { return same_origin(bridge_port); }

std::string text_of(const json::value& value) { return value.is_string() ? std::string(value.get_string()) : ""; }

}  // namespace

Deadline after_seconds(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_left(Deadline deadline) {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

std::string type_of(const json::object& message) {
    const auto* type = message.if_contains("type");
    return type ? text_of(*type) : "";
}

MessageTest status_with_link(std::string link) {
    return [link](const json::object& message) {
        return type_of(message) == "state" && text_of(message.at("link")) == link;
    };
}

MessageTest live_time(std::int64_t time) {
    return [time](const json::object& message) {
        if (type_of(message) != "state" || text_of(message.at("link")) != "connected") return false;
        const auto* state = message.at("state").if_object();
        const auto* seen = state ? state->if_contains("time") : nullptr;
        return seen && seen->is_int64() && seen->get_int64() == time;
    };
}

MessageTest answer_to(std::int64_t id) {
    return [id](const json::object& message) {
        auto type = type_of(message);
        return (type == "ack" || type == "unknown" || type == "rejected") && message.at("id") == id;
    };
}

// --- RawConnection ---

RawConnection::RawConnection(const std::string& address, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(bridge_port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot connect to the bridge: " + std::to_string(error));
    }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::read_some(int wait_ms) {
    if (ended) return false;
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, wait_ms) <= 0) return false;
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        ended = true;  // an orderly end, or a reset
        return false;
    }
    received.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::wait_closed(double seconds) {
    auto deadline = after_seconds(seconds);
    while (!ended && seconds_left(deadline) > 0) {
        read_some(static_cast<int>(std::min(100.0, seconds_left(deadline) * 1000) + 1));
    }
    return ended;
}

bool RawConnection::read_answer(double seconds) {
    auto deadline = after_seconds(seconds);
    auto complete = [&] {
        auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        auto length_at = received.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return true;
        auto length = std::strtoul(received.c_str() + length_at + 16, nullptr, 10);
        return received.size() >= head_end + 4 + length;
    };
    while (!complete() && !ended && seconds_left(deadline) > 0) read_some(50);
    return complete();
}

int RawConnection::answer_status() const {
    if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) return 0;
    return std::atoi(received.substr(9, 3).c_str());
}

std::string RawConnection::answer_body() const {
    auto head_end = received.find("\r\n\r\n");
    return head_end == std::string::npos ? "" : received.substr(head_end + 4);
}

std::string websocket_opening(const std::string& target) {
    std::string host = std::string(venue_address) + ":" + std::to_string(bridge_port);
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::optional<int> close_code_in(const std::string& stream) {
    auto at = stream.find("\r\n\r\n");
    if (at == std::string::npos) return std::nullopt;
    at += 4;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[i]); };
    while (at + 2 <= stream.size()) {
        int opcode = byte(at) & 0x0f;
        std::uint64_t length = byte(at + 1) & 0x7f;
        std::size_t head = 2;
        if (length == 126 || length == 127) {
            std::size_t bytes = length == 126 ? 2 : 8;
            if (at + 2 + bytes > stream.size()) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(at + 2 + i);
            head += bytes;
        }
        if (at + head + length > stream.size()) return std::nullopt;
        if (opcode == 8 && length >= 2) return (byte(at + head) << 8) | byte(at + head + 1);
        at += head + length;
    }
    return std::nullopt;
}

// --- CommandLedger ---

void CommandLedger::sent(std::int64_t id) {
    sent_.push_back(id);
    last_id_ = id;
}

void CommandLedger::note(const json::object& message) {
    auto type = type_of(message);
    if (type != "rejected" && type != "ack" && type != "unknown") return;
    const auto& id = message.at("id");
    ASSERT_TRUE(id.is_int64()) << "an answer to a command never sent: " << json::serialize(message);
    answers_[id.get_int64()].push_back(type);
    if (type == "rejected") ++rejections_[text_of(message.at("error"))];
}

void CommandLedger::expect_each_answered_once() const {
    for (auto id : sent_) {
        auto found = answers_.find(id);
        EXPECT_TRUE(found != answers_.end() && found->second.size() == 1)
            << "command " << id << " got " << (found == answers_.end() ? 0 : found->second.size()) << " answers";
    }
    for (const auto& [id, types] : answers_) {
        EXPECT_NE(std::find(sent_.begin(), sent_.end(), id), sent_.end()) << "an answer for id " << id;
    }
}

std::string CommandLedger::summary() const {
    std::string text = std::to_string(count("ack")) + " ack, " + std::to_string(count("unknown")) + " unknown, " +
                       std::to_string(count("rejected")) + " rejected";
    for (const auto& [error, times] : rejections_) text += " (" + error + ": " + std::to_string(times) + ")";
    return text;
}

std::size_t CommandLedger::count(const std::string& type) const {
    std::size_t total = 0;
    for (const auto& [id, types] : answers_) total += std::count(types.begin(), types.end(), type);
    return total;
}

// --- OperatorWindow ---

OperatorWindow::OperatorWindow(const std::string& manage_path)
    : client(bridge_port, manage_path + "/ws", bridge_origin()) {
    auto hello = client.read_json();
    if (type_of(hello) != "hello") throw std::runtime_error("the operator's first message is no hello");
    auto session_url = text_of(hello.at("session_url"));
    auto path_at = session_url.find("/session/");
    if (path_at == std::string::npos) throw std::runtime_error("no session link in " + session_url);
    session_path_ = session_url.substr(path_at);
    last_ = client.read_json();
}

bool OperatorWindow::read_until(const MessageTest& until, double seconds) {
    auto deadline = after_seconds(seconds);
    while (seconds_left(deadline) > 0) {
        try {
            last_ = client.read_json(std::max(seconds_left(deadline), 0.01));
        } catch (const std::exception&) {
            return false;
        }
        ledger.note(last_);
        if (until(last_)) return true;
    }
    return false;
}

std::int64_t OperatorWindow::send(const std::string& command) {
    auto id = ledger.next_id();
    ledger.sent(id);
    client.write(R"({"id": )" + std::to_string(id) + R"(, "command": )" + command + "}");
    return id;
}

// --- BridgeUnderLoad ---

void BridgeUnderLoad::SetUp() {
    // Freed memory is reused at once instead of waiting in ASan's quarantine (256 MB by default), so that the
    // bridge's resident size follows what it really holds. The child reads this at its start.
    const std::string small_quarantine = "quarantine_size_mb=1";
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (asan.find(small_quarantine) == std::string::npos) {
        ::setenv("ASAN_OPTIONS", ((asan.empty() ? "" : asan + ":") + small_quarantine).c_str(), 1);
    }

    station.emplace(station_address, 0);
    station_port = station->port();
    login_port = station_entry(station_port);
    bridge = std::make_unique<BridgeProcess>(
        std::vector<std::string>{"--lan-ip", venue_address, "--port", std::to_string(bridge_port)}, bridge_program(),
        bridge_descriptor_limit);
    ASSERT_TRUE(bridge->wait_for_output("Ctrl+C")) << bridge->stdout_text;
    std::string prefix = "http://127.0.0.1:" + std::to_string(bridge_port);
    auto at = bridge->stdout_text.find(prefix);
    ASSERT_NE(at, std::string::npos) << bridge->stdout_text;
    auto line_end = bridge->stdout_text.find('\n', at);
    manage_path = bridge->stdout_text.substr(at + prefix.size(), line_end - at - prefix.size());
    operator_window = std::make_unique<OperatorWindow>(manage_path);
    ASSERT_NO_FATAL_FAILURE(log_in());
    baseline = figures();
}

void BridgeUnderLoad::TearDown() {
    if (!bridge) return;
    operator_window.reset();
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->finish(), 0) << bridge->stderr_text;
    EXPECT_EQ(bridge->stderr_text.find("Sanitizer"), std::string::npos) << bridge->stderr_text;
    bridge.reset();
    station.reset();
}

HttpAnswer BridgeUnderLoad::manage(const std::string& route, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.target = manage_path + route;
    call.origin = bridge_origin();
    call.body = body;
    return http_request(bridge_port, call);
}

void BridgeUnderLoad::log_in() {
    auto probed = manage("/probe", R"({"url": "http://)" + std::string(station_address) + ":" +
                                       std::to_string(login_port) + "\"}");
    ASSERT_EQ(probed.status, 200) << probed.body;
    auto nonce = text_of(json::parse(probed.body).at("probe"));
    auto logged_in = manage("/connect", R"({"probe": ")" + nonce + R"(", "confirmed": true, )" +
                                            R"("username": "operator", "password": "s3cret:word"})");
    ASSERT_EQ(logged_in.status, 200) << logged_in.body;
    ASSERT_NO_FATAL_FAILURE(make_ready());
}

void BridgeUnderLoad::make_ready() {
    ASSERT_TRUE(station->wait_for([&] { return station->open_sockets() == 1; }, std::chrono::seconds(15)))
        << "the bridge did not open its WebSocket to the Station";
    ++station_time;
    station->push(R"({"time": )" + std::to_string(station_time) +
                  R"(, "command_protocol": 1, "control_role": "operator"})");
    ASSERT_TRUE(operator_window->read_until(live_time(station_time)))
        << "last: " << json::serialize(operator_window->last());
}

std::unique_ptr<TestClient> BridgeUnderLoad::open_spectator() {
    auto spectator = std::make_unique<TestClient>(bridge_port, operator_window->session_path() + "/ws",
                                                  bridge_origin(), venue_address);
    auto hello = spectator->read_json();
    EXPECT_EQ(type_of(hello), "hello");
    EXPECT_EQ(text_of(hello.at("role")), "viewer");
    EXPECT_EQ(type_of(spectator->read_json()), "state");
    return spectator;
}

void BridgeUnderLoad::expect_command_acknowledged() {
    ASSERT_NO_FATAL_FAILURE(make_ready());
    // The bridge turns away a command that follows the previous one within 0.2 s.
    std::this_thread::sleep_until(last_command_sent + std::chrono::milliseconds(250));
    last_command_sent = std::chrono::steady_clock::now();
    auto id = operator_window->send(R"({"fault_delta": 1})");
    ASSERT_TRUE(operator_window->read_until(answer_to(id))) << "command " << id << " got no answer";
    EXPECT_EQ(type_of(operator_window->last()), "ack") << json::serialize(operator_window->last());
}

ProcessFigures BridgeUnderLoad::figures() {
    bridge->drain_errors();
    return process_figures(bridge->pid());
}

bool BridgeUnderLoad::wait_for_descriptors(long count, double seconds) {
    auto deadline = after_seconds(seconds);
    while (figures().open_descriptors != count) {
        if (seconds_left(deadline) <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BridgeUnderLoad::expect_recovered(const std::string& scenario) {
    SCOPED_TRACE(scenario);
    HttpCall root;
    root.host = std::string(venue_address) + ":" + std::to_string(bridge_port);
    root.connect_address = venue_address;
    root.source_address = venue_peer;
    EXPECT_EQ(http_request(bridge_port, root).status, 200);
    open_spectator()->close();
    expect_command_acknowledged();

    EXPECT_TRUE(wait_for_descriptors(baseline.open_descriptors))
        << "descriptors: " << figures().open_descriptors << ", baseline " << baseline.open_descriptors;
    auto now = figures();
    EXPECT_LT(now.resident_kib - baseline.resident_kib, memory_tolerance_kib)
        << "resident " << now.resident_kib << " KiB, baseline " << baseline.resident_kib << " KiB";
    operator_window->ledger.expect_each_answered_once();
    std::cout << "[figures] " << scenario << ": descriptors " << baseline.open_descriptors << " -> "
              << now.open_descriptors << ", resident KiB " << baseline.resident_kib << " -> " << now.resident_kib
              << " (peak " << now.peak_resident_kib << "), CPU s " << baseline.cpu_seconds << " -> "
              << now.cpu_seconds << ", commands " << operator_window->ledger.summary() << std::endl;
}

}  // namespace pistavolo::testing
