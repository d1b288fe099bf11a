#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace pistavolo {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// posix_spawn's two attribute objects, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

bool executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Both ends close on exec, so that programs started by other threads meanwhile do not hold the pipe open.
bool open_pipe(int ends[2]) {
#ifdef __linux__
    return ::pipe2(ends, O_CLOEXEC) == 0;
#else
    if (::pipe(ends) != 0) return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// Starts the program with standard input and error on /dev/null and standard output on `output_fd` (or on
// /dev/null when it is -1); no other open file of ours goes with it, so it can never keep a listening socket
// alive. `flags` asks for a process group or a session of its own. Answers the process id, or nothing when the
// program could not be started.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, int output_fd, short flags) {
    if (argv.empty()) return std::nullopt;
    auto path = find_on_path(argv[0]);
    if (!path) return std::nullopt;
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    SpawnSetup setup;
    // Standard output first: the pipe may itself sit on descriptor 0 or 2 when ours were closed.
    if (output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, output_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#elif defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // Blocked and ignored signals survive exec; the program gets the defaults it expects.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGXFSZ);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
    if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, arguments.data(), environ) != 0) {
        return std::nullopt;  // glibc and macOS report a failed exec here and reap that child themselves
    }
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

ProcessResult run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessResult result;
    int ends[2];
    if (!open_pipe(ends)) return result;
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    // A process group of its own, so that the time limit also ends whatever it started.
    auto pid = spawn(argv, writer.get(), POSIX_SPAWN_SETPGROUP);
    writer.reset();
    if (!pid) return result;
    result.started = true;

    bool reading = true;
    char buffer[64 * 1024];
    for (;;) {
        const int wait_ms = milliseconds_until(deadline);
        if (reading) {
            pollfd watch{reader.get(), POLLIN, 0};
            const int ready = ::poll(&watch, 1, wait_ms);
            if (ready == 0) break;
            if (ready < 0) {
                if (errno != EINTR) reading = false;
                continue;
            }
            const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
            if (got > 0) {
                if (result.output.size() + static_cast<std::size_t>(got) > captured_output_limit) {
                    result.output_overflow = true;
                    break;
                }
                result.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                reading = false;
            }
        } else {
            // Its output has ended; it may still be running.
            int status = 0;
            const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
            if (ended == *pid) {
                result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return result;
            }
            if (ended < 0 && errno != EINTR) return result;
            if (wait_ms == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
        }
    }
    // Not reaped yet, so the group id cannot have been reused.
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    reap(*pid);
    result.timed_out = !result.output_overflow;
    return result;
}

bool start_detached(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, -1, POSIX_SPAWN_SETSID);
    if (!pid) return false;
    // It stays our child until it ends (a settings panel may stay open for hours); a waiting thread reaps it
    // then, so that it never lingers as a zombie, whoever the system's init is.
    std::thread([pid = *pid] { reap(pid); }).detach();
    return true;
}

WatchedStart start_watched(const std::vector<std::string>& argv, std::chrono::milliseconds patience) {
    WatchedStart result;
    auto pid = spawn(argv, -1, POSIX_SPAWN_SETSID);
    if (!pid) return result;
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
        if (ended == *pid) {
            result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if ((ended < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::thread([pid = *pid] { reap(pid); }).detach();
    return result;
}

// Shared by the holder and its reaper thread. The reaper polls for the end while the holder may still signal
// the group, so that the signal can never reach a process that took over a reaped id; once the holder has
// gone nobody signals any more, and the reaper simply waits.
struct HeldProcess::Watch {
    explicit Watch(pid_t id) : pid(id) {}
    const pid_t pid;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool released = false;
};

std::unique_ptr<HeldProcess> HeldProcess::start(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, -1, POSIX_SPAWN_SETPGROUP);
    if (!pid) return nullptr;
    auto watch = std::make_shared<Watch>(*pid);
    std::thread([watch] {
        std::unique_lock lock(watch->mutex);
        while (!watch->released) {
            int status = 0;
            const pid_t ended = ::waitpid(watch->pid, &status, WNOHANG);
            if (ended == watch->pid || (ended < 0 && errno != EINTR)) {
                watch->ended = true;
                return;
            }
            watch->changed.wait_for(lock, std::chrono::seconds(1));
        }
        lock.unlock();
        reap(watch->pid);
    }).detach();
    return std::unique_ptr<HeldProcess>(new HeldProcess(std::move(watch)));
}

HeldProcess::~HeldProcess() {
    {
        std::lock_guard lock(watch_->mutex);
        if (!watch_->ended) ::kill(-watch_->pid, SIGTERM);
        watch_->released = true;
    }
    watch_->changed.notify_all();
}

int HeldProcess::pid() const { return watch_->pid; }

bool HeldProcess::running() const {
    std::lock_guard lock(watch_->mutex);
    return !watch_->ended;
}

std::optional<std::string> find_on_path(const std::string& program) {
    if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (executable_file(program)) return program;
        return std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    std::string_view directories = variable ? variable : "/usr/bin:/bin";
    while (!directories.empty()) {
        const auto colon = directories.find(':');
        const auto directory = directories.substr(0, colon);
        directories = colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
        // An empty entry would mean the working directory: never run programs from there.
        if (directory.empty()) continue;
        std::string candidate(directory);
        candidate += '/';
        candidate += program;
        if (executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace pistavolo
