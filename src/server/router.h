#pragma once
// Exact routes with one-segment parameters ("{name}"): a path either matches a route's shape exactly or it
// does not; parameters never hold "/" and are percent-decoded.
#include "server/http_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace pistavolo {

class Router {
public:
    void add(std::string method, std::string pattern, Handler handler);

    // The handler for the request, with its parameters filled in; for a path that no route has, a handler
    // that raises 404, and for a known path with another method one that raises 405. GET routes answer HEAD.
    Handler route(Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" marks a parameter
        Handler handler;
    };
    static bool match(const Route& route, const std::vector<std::string_view>& segments,
                      std::map<std::string, std::string>& params);
    std::vector<Route> routes_;
};

// Percent-decoding of one path segment; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace pistavolo
