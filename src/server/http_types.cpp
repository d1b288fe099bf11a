#include "server/http_types.h"

namespace pistavolo {

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

HttpError::HttpError(int status, std::string text)
    : std::runtime_error(text.empty() ? std::to_string(status) + ": " + reason_phrase(status) : std::move(text)),
      status_(status) {}

std::string Request::param(const std::string& name) const {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

void Response::set_header(const std::string& name, std::string value) {
    for (auto& header : headers) {
        if (header.first.size() == name.size() &&
            std::equal(name.begin(), name.end(), header.first.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            header.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(name, std::move(value));
}

Response Response::text(std::string body) {
    Response response;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

Response Response::json(std::string body) {
    Response response;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

}  // namespace pistavolo
