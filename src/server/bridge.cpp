#include "server/bridge.h"

#include "common/ip.h"
#include "common/program_folder.h"
#include "common/token.h"
#include "network/platform.h"
#include "server/byte_range.h"
#include "server/host_header.h"
#include "server/station_address.h"
#include "server/station_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace pistavolo {

namespace json = boost::json;

namespace {

const char* const security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct StaticAsset {
    const char* name;
    const char* content_type;
};

constexpr StaticAsset static_assets[] = {
    {"app.js", "text/javascript; charset=utf-8"},
    {"app.css", "text/css; charset=utf-8"},
    {"qr-code.js", "text/javascript; charset=utf-8"},
    {"pistavolo-brand.svg", "image/svg+xml"},
    {"stay-awake.mp4", "video/mp4"},
    {"stay-awake.webm", "video/webm"},
};

Response file_response(const std::filesystem::path& path, const char* content_type) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw HttpError(404);
    std::ostringstream content;
    content << file.rdbuf();
    Response response;
    response.content_type = content_type;
    response.body = std::move(content).str();
    return response;
}

// An asset, or the one byte range of it that a media player asks for (Safari plays no video otherwise).
Response asset_response(const std::filesystem::path& path, const char* content_type,
                        const std::optional<std::string>& range) {
    Response response = file_response(path, content_type);
    response.set_header("Accept-Ranges", "bytes");
    const std::size_t size = response.body.size();
    if (const auto part = range ? parse_byte_range(*range, size) : std::nullopt) {
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(part->first) + "-" +
                                                 std::to_string(part->last) + "/" + std::to_string(size));
        response.body = response.body.substr(part->first, part->last - part->first + 1);
    }
    return response;
}

}  // namespace

Bridge::Bridge(std::vector<std::string> given_addresses, unsigned port, int max_clients, bool allow_loopback_station,
               bool desktop_mode, OpenSettingsHook open_settings, BridgeEnvironment environment)
    : desktop_mode(desktop_mode),
      open_settings(std::move(open_settings)),
      port(port),
      max_clients(max_clients),
      allow_loopback_station(allow_loopback_station),
      admin_token(random_token()),
      awake([this] { return keep_pc_awake(executor()); }),
      environment_(std::move(environment)) {
    if (max_clients < 2 || max_clients > 10) throw BridgeConfigError("Use 2..10 clients including one operator");
    if (!environment_.executor) throw std::invalid_argument("bridge needs an executor");
    clock_ = environment_.clock ? environment_.clock : std::make_shared<SteadyClock>();
    if (environment_.static_dir.empty()) environment_.static_dir = pages_folder();
    if (!environment_.firewall) environment_.firewall = network::system_firewall();

    addresses = {"localhost", "[::1]", "127.0.0.1"};
    for (const auto& address : given_addresses) addresses.insert(address);
    if (!given_addresses.empty()) selected_address = given_addresses.front();
    draw_viewer_token();
    build_app();
}

Bridge::~Bridge() {
    if (blocking_) blocking_->join();
}

void Bridge::draw_viewer_token() {
    viewer_token = random_token();
    viewer_deadline = clock_->now() + session_seconds;
}

void Bridge::build_app() {
    auto route = [this](auto method) {
        return [this, method](Request& request) { return (this->*method)(request); };
    };
    app.middleware = [this](Request& request, const Handler& handler) { return guard(request, handler); };
    app.body_limit = 4096;
    auto& router = app.router;
    router.add("GET", "/", route(&Bridge::root));
    router.add("GET", "/manage/{token}", route(&Bridge::page));
    router.add("GET", "/session/{token}", route(&Bridge::page));
    router.add("GET", "/manage/{token}/ws", route(&Bridge::websocket));
    router.add("GET", "/session/{token}/ws", route(&Bridge::websocket));
    router.add("POST", "/manage/{token}/probe", route(&Bridge::probe));
    router.add("POST", "/manage/{token}/connect", route(&Bridge::connect));
    router.add("POST", "/manage/{token}/disconnect", route(&Bridge::disconnect));
    router.add("POST", "/manage/{token}/rotate", route(&Bridge::rotate));
    router.add("GET", "/manage/{token}/network", route(&Bridge::network_status));
    router.add("POST", "/manage/{token}/network", route(&Bridge::select_network));
    router.add("POST", "/manage/{token}/open-settings", route(&Bridge::settings));
    router.add("POST", "/manage/{token}/firewall", route(&Bridge::allow_firewall));
    router.add("GET", "/static/{name}", route(&Bridge::static_file));
    app.startup = [this] { return startup(); };
    app.cleanup = [this] { return cleanup(); };
}

// ---- tokens and roles

void Bridge::management(const Request& request) const {
    auto caller = parse_ip(request.remote_address);
    bool local = caller && is_loopback(*caller);
    bool token_matches = constant_time_equal(request.param("token"), admin_token);
    if (!(local && token_matches)) throw HttpError(403, "Management only on this PC");
}

std::string Bridge::authorize(const Request& request) const {
    if (starts_with(request.path, "/manage/")) {
        management(request);
        return "operator";
    }
    if (clock_->now() >= viewer_deadline || !constant_time_equal(request.param("token"), viewer_token)) {
        throw HttpError(403, "Session expired");
    }
    return "viewer";
}

json::object Bridge::hello(const std::string& role) const {
    json::object message;
    message["type"] = "hello";
    message["role"] = role;
    bool for_operator = role == "operator";
    if (for_operator && selected_address) {
        message["session_url"] =
            "http://" + *selected_address + ":" + std::to_string(port) + "/session/" + viewer_token;
    } else {
        message["session_url"] = nullptr;
    }
    if (for_operator) {
        message["session_hours"] = 12;
    } else {
        message["session_hours"] = nullptr;
    }
    return message;
}

// ---- request guard and pages

asio::awaitable<Response> Bridge::guard(Request& request, const Handler& handler) {
    bool host_allowed = false;
    if (request.host) {
        if (auto authority = parse_host_header(*request.host)) {
            for (const auto& address : addresses) {
                std::string_view bare = address;
                while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
                while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
                if (authority->host == bare && authority->port == port) host_allowed = true;
            }
        }
    }
    if (!host_allowed) throw HttpError(403, "Unknown Host");

    const std::string same_origin = "http://" + *request.host;
    if (request.repeated_origin || (request.origin && !request.origin->empty() && *request.origin != same_origin)) {
        throw HttpError(403, "Foreign Origin");
    }
    bool needs_origin = request.method != "GET" || (request.path.size() >= 3 &&
                                                   request.path.compare(request.path.size() - 3, 3, "/ws") == 0);
    if (needs_origin && (!request.origin || *request.origin != same_origin)) {
        throw HttpError(403, "Same-origin browser required");
    }

    Response response;
    // The firewall change takes the lock itself, and not while the operator answers Windows' prompt.
    if (starts_with(request.path, "/manage/") && request.method == "POST" && !request.path.ends_with("/firewall")) {
        auto held = co_await management_lock.lock();
        response = co_await handler(request);
    } else {
        response = co_await handler(request);
    }
    if (response.upgraded) co_return response;
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", security_policy);
    co_return response;
}

asio::awaitable<Response> Bridge::root(Request&) {
    co_return Response::text(
        "Pistavolo PC. Open the application on this PC. Spectators: ask the operator for the session QR.");
}

asio::awaitable<Response> Bridge::page(Request& request) {
    authorize(request);
    co_return file_response(environment_.static_dir / "index.html", "text/html; charset=utf-8");
}

asio::awaitable<Response> Bridge::static_file(Request& request) {
    const std::string name = request.param("name");
    for (const auto& asset : static_assets) {
        if (name == asset.name) {
            co_return asset_response(environment_.static_dir / asset.name, asset.content_type, request.range);
        }
    }
    throw HttpError(404);
}

// ---- shared helpers

std::string Bridge::station_host() const {
    std::string address = base ? *base : probed ? probed->base : std::string("http://192.168.4.1");
    return pistavolo::station_host(address);
}

template <class Result>
asio::awaitable<Result> Bridge::run_blocking(std::function<Result()> work) {
    // Named before the co_await: g++ 12 frees a lambda temporary inside a co_await expression twice.
    auto task = [work = std::move(work)]() -> asio::awaitable<Result> { co_return work(); };
    if (!blocking_) blocking_.emplace(2);
    co_return co_await asio::co_spawn(blocking_->get_executor(), std::move(task), asio::use_awaitable);
}

template <class Result>
asio::awaitable<Result> Bridge::ask_system(std::function<Result()> work) {
    if (!network::system_queries_may_block()) co_return work();
    co_return co_await run_blocking<Result>(std::move(work));
}

template asio::awaitable<json::value> Bridge::run_blocking(std::function<json::value()>);
template asio::awaitable<json::value> Bridge::ask_system(std::function<json::value()>);

void Bridge::report_failure(const char* where, std::exception_ptr error) {
    // One line on stderr, without request data or secrets: only the kind of failure.
    std::string what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::cerr << "pistavolo: " << where << " failed: " << what << std::endl;
}

}  // namespace pistavolo
