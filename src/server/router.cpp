#include "server/router.h"

namespace pistavolo {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Handler refusal(int status) {
    return [status](Request&) -> asio::awaitable<Response> { throw HttpError(status); };
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
    Route route{std::move(method), {}, std::move(handler)};
    for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
    routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& segments,
                   std::map<std::string, std::string>& params) {
    if (route.segments.size() != segments.size()) return false;
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& expected = route.segments[i];
        if (expected.size() > 2 && expected.front() == '{' && expected.back() == '}') {
            if (segments[i].empty()) return false;
            auto decoded = percent_decode(segments[i]);
            if (!decoded) return false;
            found[expected.substr(1, expected.size() - 2)] = std::move(*decoded);
        } else if (segments[i] != expected) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

Handler Router::route(Request& request) const {
    auto segments = split_path(request.path);
    bool path_known = false;
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!match(route, segments, params)) continue;
        path_known = true;
        if (route.method == method) {
            request.params = std::move(params);
            return route.handler;
        }
    }
    return refusal(path_known ? 405 : 404);
}

}  // namespace pistavolo
