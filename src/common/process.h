#pragma once
// Starting OS programs: always an argument list, never a shell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pistavolo {

struct ProcessResult {
    bool started = false;    // false: program missing or not executable
    bool timed_out = false;  // true: killed at the time limit
    int exit_status = -1;    // exit code when it ended normally, else -1
    std::string output;      // everything it wrote on standard output
};

// Runs `argv` (argv[0] looked up on PATH), captures standard output, discards standard error, gives it no
// standard input, kills it when `limit` passes, and always reaps it. Blocks the calling thread.
ProcessResult run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts `argv` detached (new session, output discarded, no standard input) and does not wait for it;
// nothing is left as a zombie. Returns false when the program could not be started.
bool start_detached(const std::vector<std::string>& argv);

// Full path of `program` found on PATH (an executable regular file), or nothing.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace pistavolo
