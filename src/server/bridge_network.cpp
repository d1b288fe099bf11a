// The spectator network: which of the PC's networks carries spectators, and withdrawing it when it goes away.
#include "server/bridge.h"

#include "network/discovery.h"
#include "server/station_address.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace pistavolo {

namespace json = boost::json;

namespace {

const char* const loopback_names[] = {"127.0.0.1", "localhost", "[::1]"};

std::set<std::string> loopback_addresses() { return {std::begin(loopback_names), std::end(loopback_names)}; }

// The body as a JSON object, or nothing when it is not JSON or not an object. An over-long body still fails
// with 413 as every request does.
asio::awaitable<std::optional<json::object>> body_object(Request& request) {
    std::string body = co_await request.read_body();
    boost::system::error_code parse_error;
    auto value = json::parse(body, parse_error);
    if (parse_error || !value.is_object()) co_return std::nullopt;
    co_return std::move(value.get_object());
}

const json::object* selected_row(const std::vector<json::object>& rows, const std::optional<std::string>& address) {
    if (!address) return nullptr;
    for (const auto& row : rows) {
        if (row.at("address") == address->c_str() && row.at("eligible") == true) return &row;
    }
    return nullptr;
}

}  // namespace

asio::awaitable<std::vector<json::object>> Bridge::discover_rows(std::string host) {
    std::function<json::value()> discover_now = [host]() -> json::value {
        json::array result;
        for (const auto& row : network::discover(host)) result.push_back(network::to_json(row));
        return result;
    };
    auto rows = co_await ask_system<json::value>(std::move(discover_now));
    std::vector<json::object> objects;
    for (auto& row : rows.get_array()) objects.push_back(std::move(row.get_object()));
    co_return objects;
}

// What the firewall does to spectators on the venue listener; null when no venue address is listened on or
// nothing is known. A check that fails says nothing rather than something false.
asio::awaitable<json::value> Bridge::firewall_state() {
    if (!selected_address || !environment_.firewall->check) co_return nullptr;
    auto check = environment_.firewall->check;
    std::function<json::value()> look = [check, address = *selected_address, port = port]() -> json::value {
        try {
            return network::to_json(check(address, port));
        } catch (...) {
            return nullptr;
        }
    };
    co_return co_await ask_system<json::value>(std::move(look));
}

asio::awaitable<json::object> Bridge::network_data() {
    auto rows = co_await discover_rows(station_host());
    const json::object* selected = selected_row(rows, selected_address);
    bool any_eligible = std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.at("eligible") == true; });

    json::object data;
    json::array interfaces;
    for (const auto& row : rows) interfaces.push_back(row);
    data["interfaces"] = std::move(interfaces);
    data["selected"] = selected ? selected->at("id") : json::value(nullptr);
    data["address"] = selected ? selected->at("address") : json::value(nullptr);
    data["share_ready"] = selected != nullptr;
    data["station_reachable"] = link == "connected";
    json::array issues;
    if (!selected) issues.push_back(any_eligible ? "sharing_not_started" : "no_spectator_network");
    data["issues"] = std::move(issues);
    data["desktop"] = desktop_mode;
    data["open_settings"] = static_cast<bool>(open_settings);
    data["session_url"] = selected ? hello("operator").at("session_url") : json::value(nullptr);
    data["firewall"] = co_await firewall_state();
    co_return data;
}

asio::awaitable<Response> Bridge::network_status(Request& request) {
    management(request);
    co_return Response::json(json::serialize(co_await network_data()));
}

asio::awaitable<Response> Bridge::select_network(Request& request) {
    management(request);
    auto body = co_await body_object(request);
    const json::value* choice = body ? body->if_contains("interface") : nullptr;
    if (!choice || !choice->is_string()) throw HttpError(400, "Choose a local network");

    auto data = co_await network_data();
    const json::object* row = nullptr;
    for (const auto& candidate : data.at("interfaces").get_array()) {
        const auto& fields = candidate.get_object();
        if (fields.at("id") == choice->get_string() && fields.at("eligible") == true) {
            row = &fields;
            break;
        }
    }
    if (!row) throw HttpError(400, "Use a venue network different from the timer Wi-Fi");

    std::string address(row->at("address").get_string());
    if (address != selected_address) {
        if (!configure_listener) throw HttpError(409, "Restart the desktop application to change networks");
        try {
            co_await configure_listener(address);
        } catch (const boost::system::system_error&) {
            throw HttpError(409, "Cannot open the selected network; check its connection");
        }
        selected_address = address;
        auto admitted = loopback_addresses();
        admitted.insert(address);
        addresses = std::move(admitted);

        auto admission = co_await admission_lock.lock();
        draw_viewer_token();
        auto everyone = peers;
        for (const auto& peer : everyone) {
            if (peer->role == "viewer") co_await peer->close(4001, "Network changed");
        }
        if (operator_peer) operator_peer->enqueue(hello("operator"));
    }
    co_return Response::json(json::serialize(co_await network_data()));
}

asio::awaitable<Response> Bridge::settings(Request& request) {
    management(request);
    auto body = co_await body_object(request);
    const json::value* panel = body ? body->if_contains("panel") : nullptr;
    if (!panel || !panel->is_string() || (panel->get_string() != "wifi" && panel->get_string() != "ethernet")) {
        throw HttpError(400, "Unknown settings panel");
    }
    if (!desktop_mode || !open_settings) throw HttpError(404);

    std::string chosen(panel->get_string());
    auto hook = open_settings;
    std::function<json::value()> open_panel = [hook, chosen] { return hook(chosen); };
    auto answer = co_await run_blocking<json::value>(std::move(open_panel));
    if (const auto* record = answer.if_object()) {
        const auto* ok = record->if_contains("ok");
        if (ok && ok->is_bool() && !ok->get_bool()) throw HttpError(503, "Open the PC network settings manually");
    }
    co_return Response::json(json::serialize(answer));
}

// Holds the management lock only to check and to answer: while the operator answers Windows' prompt (up to
// two minutes) the other management requests and the watchdog go on, and a second change is refused.
asio::awaitable<Response> Bridge::allow_firewall(Request& request) {
    management(request);
    if (!environment_.firewall->allow) throw HttpError(501, "The firewall is only changed on Windows");
    if (firewall_change_waiting) throw HttpError(409, "Firewall change already waiting for Windows");
    firewall_change_waiting = true;
    struct Waiting {
        bool& flag;
        ~Waiting() { flag = false; }
    } waiting{firewall_change_waiting};

    std::string profile;
    {
        auto held = co_await management_lock.lock();
        const json::value state = co_await firewall_state();
        const json::object* verdict = state.if_object();
        if (verdict && verdict->at("inbound") == "managed") throw HttpError(409, "Firewall managed elsewhere");
        if (!verdict || verdict->at("inbound") != "blocked" || verdict->at("fixable") != true) {
            throw HttpError(409, "Nothing to change in the firewall");
        }
        profile = verdict->at("profile").get_string();
    }
    // A stop that began meanwhile has already given up every waiting change: start none.
    if (shutting_down) throw HttpError(503, "Firewall not changed");
    auto allow = environment_.firewall->allow;
    std::function<json::value()> change = [allow, profile, port = port]() -> json::value {
        return static_cast<int>(allow(profile, port));
    };
    const auto outcome = static_cast<network::FirewallChange>((co_await run_blocking<json::value>(std::move(change))).as_int64());
    if (outcome == network::FirewallChange::declined) throw HttpError(409, "Firewall change declined");
    if (outcome == network::FirewallChange::unanswered) throw HttpError(409, "Firewall prompt not answered");
    if (outcome == network::FirewallChange::failed) throw HttpError(503, "Firewall not changed");
    auto held = co_await management_lock.lock();
    co_return Response::json(json::serialize(co_await network_data()));
}

asio::awaitable<void> Bridge::validate_sharing(std::optional<std::string> station_ip) {
    if (!desktop_mode || !selected_address) co_return;
    std::string host = station_ip && !station_ip->empty() ? *station_ip : station_host();
    auto rows = co_await discover_rows(host);
    if (selected_row(rows, selected_address)) co_return;

    if (configure_listener) co_await configure_listener(std::nullopt);
    selected_address.reset();
    addresses = loopback_addresses();
    co_await revoke_viewers();
}

}  // namespace pistavolo
