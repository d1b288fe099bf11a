// Request paths against the bridge's routes, and the percent-decoding of their parameters. The first byte
// chooses the method; the rest is the path.
#include "fuzz_check.h"

#include "server/router.h"

#include <array>

using namespace pistavolo;

namespace {

// A handler that remembers which route it belongs to; the refusals for unknown paths are something else.
struct RouteMark {
    std::size_t index;
    asio::awaitable<Response> operator()(Request&) const { co_return Response{}; }
};

struct RouteShape {
    std::string_view method;
    std::string_view pattern;
    std::size_t parameters;
};

constexpr std::array<RouteShape, 13> bridge_routes{{
    {"GET", "/", 0},
    {"GET", "/manage/{token}", 1},
    {"GET", "/session/{token}", 1},
    {"GET", "/manage/{token}/ws", 1},
    {"GET", "/session/{token}/ws", 1},
    {"POST", "/manage/{token}/probe", 1},
    {"POST", "/manage/{token}/connect", 1},
    {"POST", "/manage/{token}/disconnect", 1},
    {"POST", "/manage/{token}/rotate", 1},
    {"GET", "/manage/{token}/network", 1},
    {"POST", "/manage/{token}/network", 1},
    {"POST", "/manage/{token}/open-settings", 1},
    {"GET", "/static/{name}", 1},
}};

const Router& bridge_router() {
    static const Router router = [] {
        Router built;
        for (std::size_t i = 0; i < bridge_routes.size(); ++i) {
            built.add(std::string(bridge_routes[i].method), std::string(bridge_routes[i].pattern), RouteMark{i});
        }
        return built;
    }();
    return router;
}

void require_decoding_holds(std::string_view text) {
    const auto decoded = percent_decode(text);
    if (!decoded) return;
    FUZZ_REQUIRE(decoded->size() <= text.size());
    // Every byte escaped decodes back to itself.
    std::string escaped;
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (unsigned char c : *decoded) {
        escaped += '%';
        escaped += hex[c >> 4];
        escaped += hex[c & 15];
    }
    FUZZ_REQUIRE(percent_decode(escaped) == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::array<std::string_view, 4> methods{"GET", "HEAD", "POST", "PUT"};
    const auto path = fuzz::as_text(data + 1, size - 1);
    require_decoding_holds(path);

    Request request;
    request.method = methods[data[0] % methods.size()];
    request.path = path;
    const Handler handler = bridge_router().route(request);
    const auto* mark = handler.target<RouteMark>();
    if (!mark) {
        FUZZ_REQUIRE(request.params.empty());
        return 0;
    }
    const auto& route = bridge_routes.at(mark->index);
    FUZZ_REQUIRE(route.method == (request.method == "HEAD" ? "GET" : request.method));
    FUZZ_REQUIRE(request.params.size() == route.parameters);
    // An empty segment never fills a parameter.
    for (const auto& [name, value] : request.params) FUZZ_REQUIRE(!value.empty());
    return 0;
}
