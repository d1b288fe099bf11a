// Linux and macOS: the private directory and its owner-only files.
#ifndef _WIN32
#include "desktop/private_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pistavolo {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw OperatingSystemError(what + " " + path.string() + ": " + std::strerror(error));
}

// An empty variable counts as unset: an empty base would put the directory under the working folder.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::filesystem::path home_folder() {
    if (const char* home = environment("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return entry->pw_dir;
    }
    throw OperatingSystemError("No home folder");
}

std::filesystem::path base_folder() {
#ifdef __APPLE__
    return home_folder() / "Library" / "Application Support";
#else
    if (const char* runtime = environment("XDG_RUNTIME_DIR")) return runtime;
    return home_folder() / ".local" / "state";
#endif
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::filesystem::path private_directory() {
    const std::filesystem::path directory = base_folder() / "PistavoloPC";
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) throw OperatingSystemError("Cannot create " + directory.parent_path().string() + ": " + error.message());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail("Cannot create", directory, errno);

    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) fail("Cannot inspect", directory, errno);
    if (S_ISLNK(status.st_mode)) throw OperatingSystemError("Unsafe runtime directory");
    // The owner check and the chmod act on this handle, so a link swapped in after the lstat changes nothing.
    Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (handle.get() < 0) {
        if (errno == ELOOP) throw OperatingSystemError("Unsafe runtime directory");
        fail("Cannot open", directory, errno);
    }
    if (::fstat(handle.get(), &status) != 0) fail("Cannot inspect", directory, errno);
    if (status.st_uid != ::geteuid()) throw OperatingSystemError("Runtime directory belongs to another user");
    if (::fchmod(handle.get(), 0700) != 0) fail("Cannot secure", directory, errno);
    return directory;
}

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& file) {
    Descriptor handle(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (handle.get() < 0) fail("Cannot open", file, errno);
    if (::flock(handle.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
    return std::unique_ptr<InstanceLock>(new InstanceLock(handle.release()));
}

InstanceLock::~InstanceLock() {
    ::close(static_cast<int>(handle_));
}

void write_private_file(const std::filesystem::path& file, std::string_view text) {
    // O_NONBLOCK: a FIFO put in the file's place fails to open instead of blocking the GUI thread.
    Descriptor handle(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (handle.get() < 0) fail("Cannot open", file, errno);
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) fail("Cannot inspect", file, errno);
    if (!S_ISREG(status.st_mode)) throw OperatingSystemError("Not a regular file: " + file.string());
    // A file left with other permissions keeps them through O_CREAT; set them again.
    if (::fchmod(handle.get(), 0600) != 0) fail("Cannot secure", file, errno);
    while (!text.empty()) {
        ssize_t written = ::write(handle.get(), text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", file, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(handle.release()) != 0) fail("Cannot write", file, errno);
}

}  // namespace pistavolo
#endif
