#pragma once
// The per-user directory where the desktop program keeps its lock and state files, and the owner-only files
// in it. Nothing here ever goes through a symbolic link.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace pistavolo {

// The operating system refused something the start-up needs (directory, lock file, state file).
class OperatingSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates (with missing parents) and secures `PistavoloPC` under the user's runtime folder and returns its
// path: XDG_RUNTIME_DIR or ~/.local/state on Linux, ~/Library/Application Support on macOS, LOCALAPPDATA
// or ~\AppData\Local on Windows. Throws OperatingSystemError, with "Unsafe runtime directory" when the path
// is a symbolic link and "Runtime directory belongs to another user" when someone else owns it.
std::filesystem::path private_directory();

// An open handle on the lock file; the lock lasts while the handle stays open.
class InstanceLock {
public:
    // Opens `file` for reading and writing (created 0600 when missing, never through a symbolic link) and
    // locks it without waiting. Nothing when another process holds the lock; OperatingSystemError when the
    // file cannot be opened.
    static std::unique_ptr<InstanceLock> take(const std::filesystem::path& file);

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Closes the handle, which releases the lock.
    ~InstanceLock();

private:
    explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

// Writes `text` as the whole content of `file`: created 0600 or emptied, never through a symbolic link.
// Throws OperatingSystemError.
void write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace pistavolo
