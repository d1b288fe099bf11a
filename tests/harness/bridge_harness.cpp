#include "harness/bridge_harness.h"

#include "support/socket_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>

namespace pistavolo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

std::filesystem::path static_dir() {
    if (const char* build = std::getenv("PISTAVOLO_BUILD")) return std::filesystem::path(build) / "static";
    return "static";
}

tcp::socket open_connection(asio::io_context& io, const std::string& address, unsigned short port,
                            const std::string& source = {}) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    if (!source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
    set_receive_timeout(socket, 10.0);
    return socket;
}

}  // namespace

BridgeHarness::BridgeHarness(HarnessOptions options) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(options.listen_address), 0));
    port = acceptor.local_endpoint().port();
    BridgeEnvironment environment;
    environment.executor = io.get_executor();
    environment.clock = clock;
    environment.static_dir = static_dir();
    environment.station_exchange_limit = options.station_exchange_limit;
    environment.firewall = options.firewall;
    bridge = std::make_unique<Bridge>(options.addresses, port, options.max_clients, options.allow_loopback_station,
                                      options.desktop_mode, options.open_settings, std::move(environment));
    server = std::make_unique<HttpServer>(io, bridge->app);
    server->adopt(std::move(acceptor));
    asio::co_spawn(io, server->run(), asio::detached);
    thread_ = std::thread([this] { io.run(); });
}

BridgeHarness::~BridgeHarness() { stop(); }

void BridgeHarness::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::post(io, [this] { server->stop(); });
    // The loop runs until every connection and task has ended by itself.
    thread_.join();
}

void BridgeHarness::run(std::function<asio::awaitable<void>()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(io, std::move(work), [&done](std::exception_ptr error) {
        if (error) {
            done.set_exception(error);
        } else {
            done.set_value();
        }
    });
    finished.get();
}

bool BridgeHarness::wait_until(std::function<bool()> condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (on_loop(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void BridgeHarness::advance(double seconds) {
    on_loop([&] { clock->advance(seconds); });
}

std::string same_origin(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

HttpAnswer post_same_origin(unsigned short port, const std::string& target, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.origin = same_origin(port);
    call.body = body;
    return http_request(port, call);
}

HttpAnswer http_request(unsigned short port, HttpCall call) {
    asio::io_context io;
    auto socket = open_connection(io, call.connect_address, port, call.source_address);
    http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
    if (request.method() == http::verb::unknown) request.method_string(call.method);
    request.set(http::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port)));
    if (call.origin) request.set(http::field::origin, *call.origin);
    if (call.range) request.set(http::field::range, *call.range);
    request.body() = call.body;
    if (!call.body.empty() || call.method == "POST") request.prepare_payload();
    request.keep_alive(false);
    http::write(socket, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(call.method == "HEAD");
    parser.body_limit(1 << 20);
    http::read(socket, buffer, parser);
    HttpAnswer answer;
    auto& response = parser.get();
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    return answer;
}

HandshakeRefused::HandshakeRefused(int status, std::string body)
    : std::runtime_error("WebSocket opening refused with " + std::to_string(status)),
      status(status),
      body(std::move(body)) {}

struct TestClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    // Reads one message, giving up after `seconds`. A blocking read cannot be bounded: Asio waits again, without
    // a limit, when a receive time-out interrupts it.
    boost::system::error_code read_within(double seconds) {
        boost::system::error_code result;
        bool done = false;
        buffer.clear();
        ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io.restart();
        io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        if (!done) {
            boost::system::error_code ignored;
            ws.next_layer().cancel(ignored);
            io.restart();
            io.run();
            result = asio::error::timed_out;
        }
        return result;
    }
};

TestClient::TestClient(unsigned short port, const std::string& target, std::optional<std::string> origin,
                       std::string connect_address)
    : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer() = open_connection(impl_->io, connect_address, port);
    impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (origin) request.set(http::field::origin, *origin);
    }));
    websocket::response_type response;
    boost::system::error_code ec;
    impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) throw HandshakeRefused(static_cast<int>(response.result_int()), response.body());
}

TestClient::~TestClient() {
    boost::system::error_code ignored;
    impl_->ws.next_layer().close(ignored);
}

std::string TestClient::read(double seconds) {
    if (auto ec = impl_->read_within(seconds)) throw boost::system::system_error(ec);
    return beast::buffers_to_string(impl_->buffer.data());
}

boost::json::object TestClient::read_json(double seconds) { return boost::json::parse(read(seconds)).as_object(); }

CloseSeen TestClient::read_close(double seconds, std::vector<std::string>* messages) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::chrono::duration<double> left = give_up - std::chrono::steady_clock::now();
        auto ec = impl_->read_within(left.count());
        if (ec == websocket::error::closed) {
            return {impl_->ws.reason().code, std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size())};
        }
        // A close frame that arrived counts even when the closing handshake then failed underneath.
        if (ec && impl_->ws.reason().code != 0) {
            return {impl_->ws.reason().code,
                    std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size())};
        }
        if (ec) return {1006, ec.message()};
        if (messages) messages->push_back(beast::buffers_to_string(impl_->buffer.data()));
    }
}

void TestClient::write(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void TestClient::write_binary(const std::string& data) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(data));
}

void TestClient::ping() {
    impl_->ws.ping({});
}

void TestClient::close() {
    boost::system::error_code ignored;
    impl_->ws.close(websocket::close_code::normal, ignored);
}

void TestClient::shrink_receive_buffer() {
    boost::system::error_code ignored;
    impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096), ignored);
}

}  // namespace pistavolo::testing
