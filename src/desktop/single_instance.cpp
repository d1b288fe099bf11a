#include "desktop/single_instance.h"

#include "common/token.h"
#include "desktop/foreground.h"
#include "desktop/reactivation.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <fstream>
#include <optional>
#include <thread>

namespace pistavolo {

namespace {

constexpr int reopen_attempts = 30;
constexpr std::chrono::milliseconds reopen_request_limit{500};
constexpr std::chrono::milliseconds reopen_pause{100};
// Far more than a real state file; a huge file is not read whole.
constexpr std::size_t state_file_limit = 4096;

std::optional<std::string> read_state_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(state_file_limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

StateFileReading parse_state_file(std::string_view text) {
    boost::system::error_code error;
    boost::json::value document = boost::json::parse(text, error);
    if (error || !document.is_object()) return StateFileRetry{};
    const boost::json::object& members = document.get_object();
    const boost::json::value* port = members.if_contains("port");
    if (!port) return StateFileRetry{};
    // Booleans, fractions, exponents and integers beyond int64 are all something other than int64 here.
    if (!port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535) return StateFileBadPort{};
    const boost::json::value* token = members.if_contains("token");
    if (!token || !token->is_string()) return StateFileRetry{};
    return StateFileContent{static_cast<std::uint16_t>(port->get_int64()), std::string(token->get_string())};
}

std::string format_state_file(std::uint16_t port, std::string_view token) {
    return "{\"port\": " + std::to_string(port) + ", \"token\": \"" + std::string(token) + "\"}";
}

SingleInstance::SingleInstance()
    : SingleInstance([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }) {}

SingleInstance::SingleInstance(Pause pause)
    : directory_(private_directory()), state_(directory_ / "instance.json"), pause_(std::move(pause)) {}

SingleInstance::~SingleInstance() {
    try {
        close();
    } catch (const std::exception&) {
        // Ending anyway: the system releases the lock with the process.
    }
}

bool SingleInstance::acquire() {
    if (lock_) return true;  // taking it again through a second handle would fail and drop the first
    lock_ = InstanceLock::take(directory_ / "instance.lock");
    return lock_ != nullptr;
}

bool SingleInstance::reopen() {
    for (int attempt = 1; attempt <= reopen_attempts; ++attempt) {
        if (attempt > 1) pause_(reopen_pause);
        try {
            std::optional<std::string> text = read_state_text(state_);
            StateFileReading reading = text ? parse_state_file(*text) : StateFileRetry{};
            if (std::holds_alternative<StateFileBadPort>(reading)) return false;
            if (const auto* content = std::get_if<StateFileContent>(&reading)) {
                // Before the request, so that the running instance may come forward when it answers.
                allow_running_instance_forward();
                std::optional<int> status =
                    send_reactivation_request(content->port, content->token, reopen_request_limit);
                if (status && *status >= 200 && *status < 300) return *status == 204;
            }
        } catch (const std::exception&) {
            // Out of resources for this attempt; the next one may fare better.
        }
    }
    return false;
}

void SingleInstance::serve(std::shared_ptr<DesktopEventQueue> events) {
    std::string token = random_token();
    server_ = std::make_unique<ReactivationServer>(token, std::move(events));
    // The server is listening already, so a later start that reads this port finds it bound.
    write_private_file(state_, format_state_file(server_->port(), token));
    server_->start();
}

void SingleInstance::close() {
    if (server_) {
        server_->stop();
        server_.reset();
    }
    if (lock_) {
        std::error_code already_gone;
        std::filesystem::remove(state_, already_gone);
        lock_.reset();
    }
}

}  // namespace pistavolo
