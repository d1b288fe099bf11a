// The Station link: probe, login, disconnect and the upstream worker that keeps the one WebSocket.
#include "server/bridge.h"

#include "common/crypto.h"
#include "common/token.h"
#include "server/browser_json.h"
#include "server/command.h"
#include "server/station_address.h"
#include "server/station_checks.h"
#include "server/station_client.h"
#include "server/station_error.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <limits>

namespace pistavolo {

namespace json = boost::json;

namespace {

const char* const probe_failed = "Cannot detect Station. Verify IP and PC Wi-Fi.";
const char* const probe_warning =
    "Public portal detected, NOT cryptographic identity. Verify the physical Station Wi-Fi before entering "
    "credentials.";
const char* const station_lost = "Station disconnected; outcome unknown. Do not replay.";
const char* const operator_disconnected = "Disconnected by operator; outcome unknown. Do not replay.";
constexpr double probe_spacing = 2.0;
constexpr double probe_validity = 120.0;
constexpr double reconnect_pause = 3.0;

// A state split into its members, with a "time" written as an integer that fits 32 bits and no acknowledgement:
// what the full reading would merge, merged from the members as split.
bool is_written_state(const std::vector<WrittenMember>& members) {
    bool timed = false;
    for (const auto& member : members) {
        if (member.key == "command_ack") return false;
        if (member.key != "time") continue;
        const auto text = member.value;
        std::int64_t time = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), time);
        timed = error == std::errc() && end == text.data() + text.size() &&
                time >= std::numeric_limits<std::int32_t>::min() && time <= std::numeric_limits<std::int32_t>::max();
    }
    return timed;
}

std::size_t code_points(std::string_view utf8) {
    // Boost.JSON only hands out valid UTF-8, so counting the bytes that start a character is enough.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

const json::string* string_member(const json::object& object, std::string_view key) {
    auto found = object.if_contains(key);
    return found && found->is_string() ? &found->get_string() : nullptr;
}

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Response> Bridge::probe(Request& request) {
    management(request);
    if (worker) throw HttpError(409, "Disconnect first");
    double now = clock_->now();
    if (now - last_management < probe_spacing) throw HttpError(429);
    last_management = now;

    std::string base_address;
    try {
        std::string body = co_await request.read_body();
        boost::system::error_code parse_error;
        auto value = json::parse(body, parse_error);
        const json::string* url = nullptr;
        if (!parse_error && value.is_object()) url = string_member(value.get_object(), "url");
        if (!url) throw StationError("no Station address given");
        base_address = station_address(*url, allow_loopback_station);
        co_await validate_sharing(pistavolo::station_host(base_address));
        if (!http) throw StationError("Station client not started");
        co_await check_public(*http, base_address);
    } catch (const HttpError& error) {
        if (error.status() == 413) throw;
        throw HttpError(400, probe_failed);
    } catch (...) {
        throw HttpError(400, probe_failed);
    }

    probed = ProbeRecord{base_address, random_token(24), clock_->now()};
    json::object answer;
    answer["probe"] = probed->nonce;
    answer["url"] = base_address;
    answer["warning"] = probe_warning;
    co_return Response::json(json::serialize(answer));
}

asio::awaitable<Response> Bridge::connect(Request& request) {
    management(request);
    if (worker) throw HttpError(409, "Already connected/connecting");

    std::string body = co_await request.read_body();
    boost::system::error_code parse_error;
    auto value = json::parse(body, parse_error);
    wipe_secret(body.data(), body.size());
    if (parse_error || !value.is_object()) throw HttpError(400, "JSON object required");
    const auto& fields = value.get_object();

    const auto* nonce = string_member(fields, "probe");
    const auto* confirmed = fields.if_contains("confirmed");
    bool probe_valid = probed && nonce && constant_time_equal(*nonce, probed->nonce) &&
                       clock_->now() - probed->time <= probe_validity && confirmed && confirmed->is_bool() &&
                       confirmed->get_bool();
    if (!probe_valid) throw HttpError(403, "Probe and physically confirm Station first");

    const auto* username = string_member(fields, "username");
    const auto* password = string_member(fields, "password");
    bool credentials_valid = username && password && !username->empty() && !password->empty() &&
                             code_points(*username) <= 128 && code_points(*password) <= 256 &&
                             username->find(':') == json::string::npos;
    if (!credentials_valid) throw HttpError(400, "Invalid operator credentials");

    ProbeRecord record = std::move(*probed);
    probed.reset();
    std::string authorization = basic_authorization(*username, *password);
    json::object device;
    bool accepted = false;
    if (!shutting_down) {
        try {
            device = co_await check_authenticated(*http, record.base, authorization);
            accepted = true;
        } catch (...) {
        }
    }
    // A Station that answers after the clean-up has begun is treated as one that is gone: no credentials are
    // kept and no worker would outlive the bridge.
    if (!accepted || shutting_down) {
        wipe_secret(authorization.data(), authorization.size());
        throw HttpError(403, "Station role or operator authentication rejected");
    }

    base = record.base;
    auth = std::move(authorization);
    info.assign(std::move(device));
    worker = Task::spawn(
        executor(), [this] { return upstream_worker(); },
        [this](std::exception_ptr error) { report_failure("Station link", error); });
    awake.on(LinkLife::logged_in);
    co_return Response::json(R"({"connecting":true})");
}

asio::awaitable<Response> Bridge::disconnect(Request& request) {
    management(request);
    co_await stop_upstream();
    co_return Response::json(R"({"disconnected":true})");
}

asio::awaitable<void> Bridge::stop_upstream() {
    if (worker) {
        worker.cancel();
        co_await worker.wait();
        worker = Task();
    }
    awake.on(LinkLife::logged_out);
    unknown(operator_disconnected);
    if (auth) wipe_secret(auth->data(), auth->size());
    auth.reset();
    base.reset();
    snapshot.clear();
    info.clear();
    link = "disconnected";
    broadcast();
}

// One status for each merged state while the bridge keeps up. When it has fallen behind, the messages already
// received are merged first and only the newest state goes out, so that clients see the Station's present
// instead of a backlog. Usually the socket can tell at once that nothing more has been received, and the status
// goes out straight away: for states far apart the last read's word is enough, while for states close together
// what it left may be old news by the time they are merged, so the kernel is asked once more. Otherwise the
// check runs two hops down the event loop's queue: a read that could complete at once (its message already
// received) queues its completion when it starts, right after this state was merged, so that message is merged
// before the check runs and supersedes it. Every so many states one goes out anyway.
void Bridge::publish_state(const StationSocket& socket, double since_previous_state) {
    constexpr std::uint64_t publish_at_least_every = 64;
    constexpr double close_together = 0.0005;  // seconds; a status takes about a tenth of that to go out
    ++merged_states_;
    const bool nothing_more =
        since_previous_state >= close_together ? socket.nothing_more_read() : socket.nothing_more_received();
    if (++unpublished_states_ >= publish_at_least_every || nothing_more) {
        broadcast();
        return;
    }
    asio::post(executor(), [this, merged = merged_states_] {
        asio::post(executor(), [this, merged] {
            if (merged == merged_states_ && unpublished_states_ > 0) broadcast();
        });
    });
}

// However the worker ends, no link follows without a new login: the PC may sleep again. A worker that ends on
// its own (an unexpected failure) stays set until the operator disconnects, but keeps nothing awake meanwhile.
asio::awaitable<void> Bridge::upstream_worker() {
    std::exception_ptr failure;
    try {
        co_await upstream_loop();
    } catch (...) {
        failure = std::current_exception();
    }
    awake.on(LinkLife::worker_ended);
    if (failure) std::rethrow_exception(failure);
}

// The cancellation state is read into a local and tested there: g++ 12 miscompiles a named coroutine that
// co_awaits inside the condition of an if or while (its frame is laid out 8 bytes off).
asio::awaitable<void> Bridge::upstream_loop() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // However the worker ends: no socket, link down. stop_upstream broadcasts next.
    struct FinalCleanup {
        Bridge& bridge;
        ~FinalCleanup() {
            bridge.upstream.reset();
            bridge.link = "disconnected";
        }
    } final_cleanup{*this};
    while (!cancelled(cancellation)) {
        co_await upstream_attempt();
        if (cancelled(cancellation)) break;
        co_await clock_->sleep(reconnect_pause);
    }
}

asio::awaitable<void> Bridge::upstream_attempt() {
    link = "connecting";
    broadcast();

    std::shared_ptr<StationSocket> socket;
    std::exception_ptr unexpected;
    try {
        co_await check_public(*http, *base);
        info.assign(co_await check_authenticated(*http, *base, *auth));
        sequence = 0;
        socket = co_await http->open_socket(*base, *auth);
        upstream = socket;
        link = "connected";
        snapshot.clear();
        last_snapshot = 0.0;
        broadcast();

        auto cancellation = co_await asio::this_coro::cancellation_state;
        WrittenObject written;
        while (!cancelled(cancellation)) {
            auto message = co_await socket->read();
            if (!message) break;
            if (!message->text) continue;
            // A state needs no parse as a whole: the texts of its members written as the bridge writes them (white
            // space aside) are kept as they stand; the text is parsed only for members written otherwise.
            if (split_written_object(message->data, written) && is_written_state(written.members)) {
                snapshot.merge_written(written);
            } else {
                boost::system::error_code parse_error;
                auto value = json::parse(message->data, parse_error);
                if (parse_error) break;
                if (!value.is_object()) continue;
                auto& object = value.get_object();
                if (object.contains("command_ack")) {
                    // The state before it goes first, as the Station sent them; the acknowledgement waits for
                    // nothing.
                    if (unpublished_states_ > 0) broadcast();
                    acknowledge(object);
                    continue;
                }
                auto time = object.if_contains("time");
                if (!time || !is_json_integer_in(*time, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max())) {
                    continue;
                }
                snapshot.merge(std::move(object));
            }
            if (snapshot.size() > snapshot_key_limit || snapshot.json_size() > snapshot_size_limit) {
                // Emptied at once: nothing of it is held while the socket closes.
                snapshot.clear();
                break;
            }
            const double previous_state = last_snapshot;
            last_snapshot = clock_->now();
            publish_state(*socket, last_snapshot - previous_state);
        }
    } catch (const StationError&) {
    } catch (const boost::system::system_error&) {
    } catch (const std::exception&) {
        unexpected = std::current_exception();
    }

    if (socket) co_await socket->close();
    upstream.reset();
    link = "disconnected";
    snapshot.clear();
    unknown(station_lost);
    broadcast();
    if (unexpected) std::rethrow_exception(unexpected);
}

}  // namespace pistavolo
