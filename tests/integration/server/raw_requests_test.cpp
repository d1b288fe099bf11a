// Requests no browser sends, written byte by byte as a hostile client on the network would: what the front
// answers, whether it keeps the connection, and that nothing happens behind the answer (no rotation, no place
// taken, no request hidden in a body answered). And a client that stalls its own admission does not hold
// the others' for long.
#include "harness/bridge_harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace pistavolo::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Answer {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The whole answers (HTTP/1.1 or 1.0) at the start of `stream`; the bytes after a 101 are WebSocket frames, not answers.
std::vector<Answer> answers_in(std::string_view stream) {
    std::vector<Answer> answers;
    for (;;) {
        auto end_of_head = stream.find("\r\n\r\n");
        if (end_of_head == std::string_view::npos || stream.substr(0, 7) != "HTTP/1.") return answers;
        Answer answer;
        auto head = stream.substr(0, end_of_head + 2);
        auto line_end = head.find("\r\n");
        answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
        answer.reason = std::string(head.substr(13, line_end - 13));
        for (auto line = line_end + 2; line < head.size();) {
            auto next = head.find("\r\n", line);
            auto field = head.substr(line, next - line);
            auto colon = field.find(':');
            auto value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            answer.headers[lower(std::string(field.substr(0, colon)))] = std::string(value);
            line = next + 2;
        }
        std::size_t length = answer.headers.count("content-length") ? std::stoul(answer.headers["content-length"]) : 0;
        if (stream.size() < end_of_head + 4 + length) return answers;
        answer.body = std::string(stream.substr(end_of_head + 4, length));
        answers.push_back(answer);
        if (answer.status == 101) return answers;
        stream.remove_prefix(end_of_head + 4 + length);
    }
}

// A TCP connection to the bridge driven by hand, with reads bounded in time.
class RawClient {
public:
    explicit RawClient(unsigned short port, int receive_buffer = 0) : socket_(io_) {
        socket_.open(tcp::v4());
        if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Reads until `done` holds for what was received, the bridge ends the connection, or `seconds` pass.
    void read_until(const std::function<bool()>& done, double seconds) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::duration<double>(seconds));
        while (!closed && !done() && std::chrono::steady_clock::now() < give_up) {
            bool finished = false;
            socket_.async_read_some(asio::buffer(chunk_), [&](boost::system::error_code ec, std::size_t size) {
                received.append(chunk_.data(), size);
                closed = closed || (ec && ec != asio::error::operation_aborted);
                finished = true;
            });
            io_.restart();
            io_.run_until(give_up);
            if (!finished) {
                socket_.cancel();
                io_.restart();
                io_.run();
            }
        }
    }
    void read_until_closed(double seconds) { read_until([] { return false; }, seconds); }
    void read_answers(std::size_t count, double seconds) {
        read_until([&] { return answers_in(received).size() >= count; }, seconds);
    }

    std::string received;
    bool closed = false;

private:
    asio::io_context io_;
    tcp::socket socket_;
    std::array<char, 4096> chunk_{};
};

enum class Effect { none, rotated, admitted };

struct RawCase {
    const char* name;
    std::string request;  // {host}, {origin}, {manage}, {session} are filled in
    int status;
    std::string body;  // empty: not looked at
    bool closed;
    Effect effect = Effect::none;
};

// Written out here rather than taken from the front, so that a wrong or missing reason phrase shows.
const std::map<int, std::string> standard_reasons = {
    {101, "Switching Protocols"}, {200, "OK"},        {206, "Partial Content"},       {400, "Bad Request"},
    {403, "Forbidden"},           {413, "Content Too Large"}, {501, "Not Implemented"},
};

const std::string host_line = "Host: {host}\r\n";
const std::string origin_line = "Origin: {origin}\r\n";
const std::string key_line = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string opening(const std::string& target, const std::string& extra, const std::string& key = key_line) {
    return "GET " + target + " HTTP/1.1\r\n" + host_line + origin_line +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + extra + "\r\n";
}

std::string post(const std::string& route, const std::string& extra, const std::string& body = "") {
    return "POST {manage}/" + route + " HTTP/1.1\r\n" + host_line + origin_line + extra + "\r\n" + body;
}

// A rotation that a front reading the outer request wrongly would take for the next request.
const std::string hidden_rotation = post("rotate", "Content-Length: 0\r\n");
const std::string hidden_root = "GET / HTTP/1.1\r\n" + host_line + "\r\n";

std::string chunked(const std::string& data) {
    std::ostringstream hex;
    hex << std::hex << data.size();
    return hex.str() + "\r\n" + data + "\r\n0\r\n\r\n";
}

std::string padded_to(std::string data, std::size_t size) {
    data.resize(size, 'x');
    return data;
}

const RawCase raw_cases[] = {
    // What is admitted, so that the table can tell an effect from none.
    {"root", hidden_root, 200, "", false},
    {"rotation", post("rotate", "Content-Length: 0\r\n"), 200, R"({"rotated":true})", false, Effect::rotated},
    {"chunked_rotation", post("rotate", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), 200, "", true,
     Effect::rotated},
    {"opening", opening("{session}/ws", ""), 101, "", false, Effect::admitted},
    {"byte_range", "GET /static/stay-awake.mp4 HTTP/1.1\r\n" + host_line + "Range: bytes=0-1\r\n\r\n", 206, "", false},

    {"two_hosts", "GET / HTTP/1.1\r\n" + host_line + host_line + "\r\n", 400, "400: Bad Request", true},
    {"two_hosts_second_foreign", "GET / HTTP/1.1\r\n" + host_line + "Host: evil.example:1\r\n\r\n", 400,
     "400: Bad Request", true},
    {"two_hosts_rotation", post("rotate", host_line + "Content-Length: 0\r\n"), 400, "400: Bad Request", true},
    {"two_hosts_opening", opening("{session}/ws", host_line), 400, "400: Bad Request", true},

    {"two_origins_opening", opening("{session}/ws", origin_line), 403, "Foreign Origin", false},
    {"foreign_second_origin_operator_opening", opening("{manage}/ws", "Origin: http://evil.example\r\n"), 403,
     "Foreign Origin", false},
    {"two_origins_rotation", post("rotate", origin_line + "Content-Length: 0\r\n"), 403, "Foreign Origin", false},

    {"gzip_hides_a_rotation", "GET / HTTP/1.1\r\n" + host_line + "Transfer-Encoding: gzip\r\n\r\n" + hidden_rotation,
     400, "400: Bad Request", true},
    {"gzip_rotation", post("rotate", "Transfer-Encoding: gzip\r\n", hidden_root), 400, "400: Bad Request", true},
    {"identity_rotation", post("rotate", "Transfer-Encoding: identity\r\n", hidden_rotation), 400, "400: Bad Request",
     true},
    {"chunked_then_gzip_rotation", post("rotate", "Transfer-Encoding: chunked, gzip\r\n", hidden_rotation), 400,
     "400: Bad Request", true},
    {"gzip_and_content_length_rotation",
     post("rotate", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", hidden_rotation), 400, "400: Bad Request",
     true},
    {"gzip_then_chunked_rotation", post("rotate", "Transfer-Encoding: gzip, chunked\r\n", chunked(hidden_rotation)),
     501, "501: Not Implemented", true},
    {"two_coding_fields",
     post("rotate", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked(hidden_rotation)), 400,
     "400: Bad Request", true},
    {"content_length_then_chunked",
     post("rotate", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked(hidden_rotation)), 400,
     "400: Bad Request", true},
    {"chunked_on_http_1_0",
     "POST {manage}/rotate HTTP/1.0\r\n" + host_line + origin_line + "Transfer-Encoding: chunked\r\n\r\n" +
         chunked(hidden_rotation),
     400, "400: Bad Request", true},

    {"key_of_15_bytes", opening("{session}/ws", "", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n"), 400,
     "400: Bad Request", false},
    {"key_of_17_bytes", opening("{session}/ws", "", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZWU=\r\n"), 400,
     "400: Bad Request", false},
    {"key_outside_the_alphabet", opening("{session}/ws", "", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j!Q==\r\n"),
     400, "400: Bad Request", false},
    {"key_twice", opening("{session}/ws", key_line), 400, "400: Bad Request", false},
    {"operator_key_twice", opening("{manage}/ws", key_line), 400, "400: Bad Request", false},

    {"body_over_the_limit_hides_a_rotation",
     post("probe", "Content-Length: 4097\r\n", padded_to(hidden_rotation, 4097)), 413, "413: Content Too Large",
     true},
};

class RawRequests : public ::testing::TestWithParam<RawCase> {
protected:
    std::string filled(std::string text) {
        const std::pair<std::string, std::string> values[] = {{"{host}", bridge.host()},
                                                              {"{origin}", same_origin(bridge.port)},
                                                              {"{manage}", bridge.manage_path()},
                                                              {"{session}", bridge.session_path()}};
        for (const auto& [name, value] : values) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }
    std::size_t clients() {
        return bridge.on_loop([this] { return bridge.bridge->peers.size(); });
    }

    BridgeHarness bridge;
};

TEST_P(RawRequests, AnswerConnectionAndNothingBehind) {
    const auto& c = GetParam();
    const std::string viewer_token = bridge.on_loop([this] { return bridge.bridge->viewer_token; });
    RawClient client(bridge.port);
    client.send(filled(c.request));
    if (c.closed) {
        client.read_until_closed(10);
        EXPECT_TRUE(client.closed) << "the connection was kept";
    } else {
        client.read_answers(1, 10);
    }
    auto answers = answers_in(client.received);
    ASSERT_FALSE(answers.empty()) << client.received;
    const auto& answer = answers.front();
    EXPECT_EQ(answer.status, c.status) << client.received;
    EXPECT_EQ(answer.reason, standard_reasons.at(c.status));
    if (!c.body.empty()) EXPECT_EQ(answer.body, c.body);
    EXPECT_FALSE(answer.headers.count("server")) << client.received;

    if (c.closed) {
        EXPECT_EQ(answers.size(), 1u) << "a request behind the answer was answered too: " << client.received;
    } else if (c.status != 101) {
        // The connection still serves, and what comes next is the answer to the next request.
        client.send(filled(hidden_root));
        client.read_answers(2, 10);
        answers = answers_in(client.received);
        ASSERT_EQ(answers.size(), 2u) << client.received;
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_FALSE(client.closed);
    }

    if (c.effect == Effect::admitted) {
        EXPECT_TRUE(bridge.wait_until([this] { return bridge.bridge->peers.size() == 1; }));
    } else {
        EXPECT_EQ(clients(), 0u) << "a place was taken";
    }
    const std::string after = bridge.on_loop([this] { return bridge.bridge->viewer_token; });
    EXPECT_EQ(after != viewer_token, c.effect == Effect::rotated) << "rotation";
}

INSTANTIATE_TEST_SUITE_P(Table, RawRequests, ::testing::ValuesIn(raw_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that pipeline requests whose answers they never read ahead of their opening: once those answers
// fill the connection, the opening's answer cannot be written while admission is held. How many answers it
// takes depends on the kernel's buffers (here some counts stall and others in between do not), so 31 stallers
// pipeline from 50 to 200 requests each and hold their connections. The operator, asking as soon as one of
// them holds admission, still gets in well before that one alone could have held it for 2 seconds.
TEST(StalledAdmission, TheOperatorIsAdmittedWhileOthersStallTheirOpenings) {
    BridgeHarness bridge;
    const std::string host = bridge.host();
    const std::string opening = "GET " + bridge.session_path() + "/ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " +
                                same_origin(bridge.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
                                key_line + "\r\n";
    std::vector<std::unique_ptr<RawClient>> stallers;
    for (int requests = 50; requests <= 200; requests += 5) {
        std::string pipeline;
        for (int i = 0; i < requests; ++i) pipeline += "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        stallers.push_back(std::make_unique<RawClient>(bridge.port, 2048));
        stallers.back()->send(pipeline + opening);
    }
    ASSERT_TRUE(bridge.wait_until([&] { return bridge.bridge->admission_lock.locked(); }))
        << "no staller reached admission";

    auto asked = std::chrono::steady_clock::now();
    TestClient operator_window(bridge.port, bridge.manage_path() + "/ws", same_origin(bridge.port));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // A stalled opening holds admission for a quarter of a second; before, each held it for 2 seconds.
    EXPECT_LT(waited, 1.5) << "the operator waited behind the stalled openings";
    std::cout << "[figures] operator admitted after " << waited << " s beside 31 stalling clients" << std::endl;
}

}  // namespace
}  // namespace pistavolo::testing
