#pragma once
// Starting OS programs: always an argument list, never a shell.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pistavolo {

struct ProcessResult {
    bool started = false;          // false: program missing or not executable
    bool timed_out = false;        // true: killed at the time limit
    int exit_status = -1;          // exit code when it ended normally, else -1
    std::string output;            // everything it wrote on standard output (up to the limit below)
    bool output_overflow = false;  // true: killed because it wrote more than `captured_output_limit`
};

// A runaway program is stopped before its output can exhaust memory.
inline constexpr std::size_t captured_output_limit = 16 * 1024 * 1024;

// Runs `argv` (argv[0] looked up on PATH unless it names a path; on Windows a bare name is looked up only in the
// system folder and PowerShell's folder beneath it, never on PATH), captures standard output, discards standard
// error, gives it no standard input and none of our other open files, kills it when `limit` passes (on POSIX
// systems with everything it started in its process group), and always reaps it. Blocks the calling thread.
// On Windows the program gets no console window.
ProcessResult run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts `argv` detached (new session, output discarded, no standard input) and does not wait for it;
// nothing is left as a zombie. Returns false when the program could not be started.
bool start_detached(const std::vector<std::string>& argv);

#ifndef _WIN32
struct WatchedStart {
    bool started = false;            // false: program missing or not executable
    std::optional<int> exit_status;  // when it ended within the patience: its exit code, -1 for a signal
};

// Starts `argv` as start_detached does, then waits at most `patience` for it to end, so that a helper that gives
// up at once (a browser opener that finds no browser) is told from one that carries on. One still running then
// is reaped in the background.
WatchedStart start_watched(const std::vector<std::string>& argv, std::chrono::milliseconds patience);

// A helper program that runs for as long as its holder exists (macOS's caffeinate, say). It is started as
// start_detached starts one, but in a process group of its own, so that a Ctrl-C in the terminal reaches only
// us and we end it ourselves: destroying the holder sends SIGTERM to its group. A background thread reaps it,
// so that neither the start nor the end waits for it.
class HeldProcess {
public:
    // Nothing when the program could not be started.
    static std::unique_ptr<HeldProcess> start(const std::vector<std::string>& argv);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    int pid() const;
    bool running() const;  // false once it has ended by itself

private:
    struct Watch;
    explicit HeldProcess(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    std::shared_ptr<Watch> watch_;
};
#endif

// Full path of `program` found on PATH (an executable regular file), or nothing. A name that contains a
// directory separator is not searched: it is answered as given when it is an executable file.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace pistavolo
