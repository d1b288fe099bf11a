#pragma once
// A running program (by default pistavolo-bridge from the build folder) with its standard output and error read
// through pipes, for tests and benchmarks that drive the bridge as an operator runs it.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pistavolo::testing {

// PISTAVOLO_BUILD/pistavolo-bridge (the build folder is passed to every test in that variable).
std::string bridge_program();

class BridgeProcess {
public:
    // With `descriptor_limit`, the program starts with that limit on open descriptors, soft and hard alike.
    explicit BridgeProcess(std::vector<std::string> args, std::string program = bridge_program(),
                           std::optional<unsigned long> descriptor_limit = std::nullopt);
    ~BridgeProcess();  // kills the program if it is still running
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // Reads standard output until it holds `text` (or `seconds` pass); whether it does.
    bool wait_for_output(const std::string& text, double seconds = 10.0);
    // Waits for the end (10 seconds at most) and collects the rest of both streams; the exit status
    // (128 + signal number when a signal ended it).
    int finish();
    // Like finish(), but gives up after `seconds`: nothing when the program is still running then.
    std::optional<int> finish_within(double seconds);
    void signal(int number);
    // Reads whatever the error stream holds now, without waiting; keeps a chatty program from blocking on a full
    // pipe.
    void drain_errors();
    pid_t pid() const { return pid_; }

    std::string stdout_text;
    std::string stderr_text;

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool ended_ = false;
};

// Figures of a running process, read from /proc.
struct ProcessFigures {
    long open_descriptors = 0;     // entries in /proc/PID/fd
    long resident_kib = 0;         // VmRSS
    long peak_resident_kib = 0;    // VmHWM
    double cpu_seconds = 0;        // user + system time
};
ProcessFigures process_figures(pid_t pid);

}  // namespace pistavolo::testing
