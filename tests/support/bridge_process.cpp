#include "support/bridge_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pistavolo::testing {
namespace {

bool read_some(int fd, std::string& into, int wait_ms) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, wait_ms) <= 0) return false;
    char chunk[4096];
    auto n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

long status_field_kib(const std::string& status, const std::string& name) {
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

std::string bridge_program() {
    const char* build = std::getenv("PISTAVOLO_BUILD");
    if (build == nullptr) throw std::runtime_error("PISTAVOLO_BUILD is not set");
    return std::string(build) + "/pistavolo-bridge";
}

BridgeProcess::BridgeProcess(std::vector<std::string> args, std::string program,
                             std::optional<unsigned long> descriptor_limit) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        // Nothing else of the parent's (a test's listening sockets, say) may live on in the program.
        close_range(3, ~0U, 0);
        if (descriptor_limit) {
            const rlimit limit{*descriptor_limit, *descriptor_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

BridgeProcess::~BridgeProcess() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

bool BridgeProcess::wait_for_output(const std::string& text, double seconds) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (stdout_text.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        read_some(out_, stdout_text, 100);
    }
    return stdout_text.find(text) != std::string::npos;
}

int BridgeProcess::finish() {
    while (read_some(out_, stdout_text, 10000)) {}
    while (read_some(err_, stderr_text, 10000)) {}
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> BridgeProcess::finish_within(double seconds) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        while (read_some(out_, stdout_text, 0)) {}
        while (read_some(err_, stderr_text, 0)) {}
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended_ = true;
    while (read_some(out_, stdout_text, 0)) {}
    while (read_some(err_, stderr_text, 0)) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BridgeProcess::signal(int number) { kill(pid_, number); }

void BridgeProcess::drain_errors() {
    while (read_some(err_, stderr_text, 0)) {}
}

ProcessFigures process_figures(pid_t pid) {
    ProcessFigures figures;
    auto proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++figures.open_descriptors;
    }
    std::ifstream status_file(proc + "/status");
    std::string status = "\n" + std::string(std::istreambuf_iterator<char>(status_file), {});
    figures.resident_kib = status_field_kib(status, "VmRSS");
    figures.peak_resident_kib = status_field_kib(status, "VmHWM");
    // Fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses.
    std::ifstream stat_file(proc + "/stat");
    std::string stat(std::istreambuf_iterator<char>(stat_file), {});
    auto after_name = stat.rfind(')');
    if (after_name != std::string::npos) {
        std::istringstream fields(stat.substr(after_name + 2));
        std::string field;
        long user = 0, system = 0;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) user = std::stol(field);
            if (index == 15) system = std::stol(field);
        }
        figures.cpu_seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return figures;
}

}  // namespace pistavolo::testing
