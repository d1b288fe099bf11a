#include "server/station_checks.h"

#include "server/station_client.h"
#include "server/station_error.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

namespace pistavolo {

namespace {

// The first word of a WWW-Authenticate header, in lower case.
std::string challenge_scheme(std::string_view header) {
    std::string word(header.substr(0, header.find(' ')));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
}

}  // namespace

boost::asio::awaitable<void> check_public(StationClient& client, std::string base) {
    // The body is read before the status is looked at, so an oversized page fails even with 200.
    StationAnswer portal = co_await client.get(base, "/connect", std::nullopt, true);
    if (portal.status != 200 || portal.body.find("Pistavolo") == std::string::npos) {
        throw StationError(station_failure::no_portal);
    }
    StationAnswer challenge = co_await client.get(base, "/device-info", std::nullopt, false);
    std::string scheme = challenge_scheme(challenge.www_authenticate);
    if (challenge.status != 401 || (scheme != "basic" && scheme != "digest")) {
        throw StationError(station_failure::no_challenge);
    }
}

boost::asio::awaitable<boost::json::object> check_authenticated(StationClient& client, std::string base,
                                                                std::string authorization) {
    StationAnswer answer = co_await client.get(base, "/device-info", std::move(authorization), true);
    if (answer.status != 200) throw StationError(station_failure::authentication_rejected);

    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(answer.body, ec);
    const auto* device = ec ? nullptr : parsed.if_object();
    auto text_is = [&](const char* key, std::string_view expected) {
        const auto* value = device->if_contains(key);
        return value && value->is_string() && value->get_string() == expected;
    };
    if (!device || !text_is("role", "Station") || !text_is("hardware", "K310")) {
        throw StationError(station_failure::not_station);
    }

    boost::json::object info;
    for (const char* key : {"role", "hardware", "firmware", "device_id", "boot_id"}) {
        const auto* value = device->if_contains(key);
        info[key] = value ? *value : boost::json::value(nullptr);
    }
    co_return info;
}

}  // namespace pistavolo
