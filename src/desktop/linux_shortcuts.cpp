#include "desktop/linux_shortcuts.h"

#include "common/token.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#ifdef __linux__
#include "common/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#endif

namespace pistavolo {

namespace fs = std::filesystem;

namespace shortcut_result {
const ResultRecord installed{
    true,
    "Listo. Ya tienes Pistavolo PC en el escritorio y en el menú de aplicaciones. La próxima vez, ábrelo desde "
    "ahí. Después de cerrar esta ventana podrás borrar la carpeta de la descarga."};
const ResultRecord not_packaged{false, "Los accesos directos se crean desde la versión instalable para Linux."};
const ResultRecord failed{false,
                          "No se pudieron crear los accesos directos. Comprueba que tienes espacio libre y vuelve a "
                          "intentarlo."};
}  // namespace shortcut_result

namespace {

std::string read_file(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno ? errno : EIO;
        throw fs::filesystem_error("Cannot open", path, std::error_code(error, std::generic_category()));
    }
    std::string bytes;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw fs::filesystem_error("Cannot read", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace

std::string release_identity(const PackagedBuild& build) {
    std::string digested = read_file(build.executable);
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(build.source / "_internal" / "static")) {
        // Links are followed; one that leads nowhere, or to a folder, is skipped like a folder.
        std::error_code unknowable;
        if (entry.is_regular_file(unknowable)) files.emplace_back(entry.path().filename().string(), entry.path());
    }
    // Byte order of UTF-8 names is their code-point order (std::char_traits<char> compares as unsigned).
    std::sort(files.begin(), files.end());
    for (const auto& [name, path] : files) {
        digested += name;
        digested += read_file(path);
    }
    return sha256_hex(digested).substr(0, 16);
}

std::string quote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\\':
        case '"':
        case '`':
        case '$':
            quoted += '\\';
            quoted += c;
            break;
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

void run_install(DesktopEventQueue& events, const std::function<ResultRecord()>& install) {
    ResultRecord result;
    try {
        result = install();
    } catch (...) {
        result = shortcut_result::failed;
    }
    events.post(desktop_event::installed, std::move(result));
}

#ifdef __linux__

namespace {

constexpr std::chrono::milliseconds helper_time_limit{3000};
constexpr const char* entry_name = "pistavolo-pc.desktop";

[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// An empty variable counts as unset: an empty base would put everything under the working folder.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

fs::path home_folder() {
    if (const char* home = environment("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
    throw std::runtime_error("No home folder");
}

fs::path data_folder() {
    if (const char* data = environment("XDG_DATA_HOME")) return data;
    return home_folder() / ".local" / "share";
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Follows symbolic links: a copy holds what a link points to.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) fail("Cannot inspect", path);
    return status;
}

void copy_mode_and_times(const struct stat& status, const fs::path& to) {
    if (::chmod(to.c_str(), status.st_mode & 07777) != 0) fail("Cannot set permissions of", to);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) fail("Cannot set times of", to);
}

struct FolderId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

// Copies what `from` holds into the existing folder `to`, then gives `to` the permission bits and times of
// `from`; a folder's own bits come last so that a read-only one can still be filled. `open_folders` are the
// folders being copied into or from: meeting one again (a link to a parent, or the copy inside its own
// source) would never end.
void copy_tree(const fs::path& from, const struct stat& from_status, const fs::path& to,
               std::vector<FolderId>& open_folders) {
    open_folders.push_back({from_status.st_dev, from_status.st_ino});
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        const struct stat status = status_of(entry.path());
        if (S_ISDIR(status.st_mode)) {
            if (std::find(open_folders.begin(), open_folders.end(), FolderId{status.st_dev, status.st_ino}) !=
                open_folders.end()) {
                fail("Folder contains itself", entry.path(), ELOOP);
            }
            if (::mkdir(target.c_str(), 0700) != 0) fail("Cannot create", target);
            copy_tree(entry.path(), status, target, open_folders);
        } else if (S_ISREG(status.st_mode)) {
            fs::copy_file(entry.path(), target);
            copy_mode_and_times(status, target);
        } else {
            fail("Cannot copy a special file", entry.path(), ENOTSUP);
        }
    }
    open_folders.pop_back();
    copy_mode_and_times(from_status, to);
}

// Never replaces: an existing release, even one that appeared a moment ago, stays as it is.
void rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // File systems without RENAME_NOREPLACE; the caller has just seen nothing at `to`.
    if ((errno == EINVAL || errno == ENOSYS) && ::rename(from.c_str(), to.c_str()) == 0) return;
    fail("Cannot rename to", to);
}

// Makes `release` a complete copy of `source` through a private staging folder and one rename; a failure
// removes the staging folder with whatever was copied.
void copy_release(const fs::path& source, const fs::path& releases, const fs::path& release) {
    std::string staging = (releases / ".install-XXXXXX").string();
    if (!::mkdtemp(staging.data())) fail("Cannot create a staging folder in", releases);
    try {
        const struct stat staging_status = status_of(staging);
        std::vector<FolderId> open_folders{{staging_status.st_dev, staging_status.st_ino}};
        copy_tree(source, status_of(source), staging, open_folders);
        rename_without_replacing(staging, release);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

std::string entry_content(const fs::path& release) {
    std::string content =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Pistavolo PC\n"
        "Comment=Conecta el crono y comparte la pantalla\n";
    content += "Exec=" + quote((release / "Pistavolo-PC").string()) + "\n";
    content += "Icon=" + (release / "_internal" / "brand" / "pistavolo-brand.svg").string() + "\n";
    content +=
        "Terminal=false\n"
        "Categories=Utility;\n";
    return content;
}

// The folder `xdg-user-dir` names for the desktop, else home/Desktop. The program hanging or failing to
// start ends the installation; any other failure of it only means the default.
fs::path desktop_folder() {
    fs::path folder = home_folder() / "Desktop";
    const auto program = find_on_path("xdg-user-dir");
    if (!program) return folder;
    const ProcessResult result = run_captured({*program, "DESKTOP"}, helper_time_limit);
    if (!result.started) throw std::runtime_error("xdg-user-dir could not be started");
    if (result.timed_out) throw std::runtime_error("xdg-user-dir did not end in time");
    const std::string_view named = trimmed(result.output);
    if (result.exit_status == 0 && !named.empty()) folder = named;
    return folder;
}

// Other programs read the entry: it replaces the old one in one rename, never shows half written.
fs::path write_entry(const fs::path& folder, const std::string& content) {
    fs::create_directories(folder);
    std::string temporary = (folder / ".pistavolo-XXXXXX").string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("Cannot create a file in", folder);
    try {
        std::size_t written = 0;
        while (written < content.size()) {
            const ssize_t now = ::write(fd, content.data() + written, content.size() - written);
            if (now < 0 && errno == EINTR) continue;
            if (now < 0) fail("Cannot write", temporary);
            written += static_cast<std::size_t>(now);
        }
        // Linux releases the descriptor even when close reports an error, so it is never closed twice.
        const int closed = ::close(std::exchange(fd, -1));
        if (closed != 0 && errno != EINTR) fail("Cannot write", temporary);
        if (::chmod(temporary.c_str(), 0755) != 0) fail("Cannot set permissions of", temporary);
        const fs::path entry = folder / entry_name;
        if (::rename(temporary.c_str(), entry.c_str()) != 0) fail("Cannot rename to", entry);
        return entry;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

// Lets file managers start the entry without asking; entirely optional, so its outcome is not looked at.
void mark_trusted(const fs::path& entry) {
    if (const auto program = find_on_path("gio")) {
        run_captured({*program, "set", entry.string(), "metadata::trusted", "true"}, helper_time_limit);
    }
}

}  // namespace

std::optional<PackagedBuild> running_packaged_build() {
    std::error_code error;
    const fs::path executable = fs::canonical("/proc/self/exe", error);
    if (error) return std::nullopt;
    fs::path source = executable.parent_path();
    if (!fs::is_directory(source / "_internal", error)) return std::nullopt;
    return PackagedBuild{executable, std::move(source)};
}

ResultRecord install_linux_shortcuts(const PackagedBuild& build) {
    const fs::path data = data_folder();
    const fs::path releases = data / "pistavolo-pc" / "releases";
    const fs::path release = releases / release_identity(build);
    fs::create_directories(releases);
    std::error_code error;
    const fs::file_status existing = fs::symlink_status(release, error);
    if (error && existing.type() != fs::file_type::not_found) fail("Cannot inspect", release, error.value());
    if (existing.type() == fs::file_type::not_found) copy_release(build.source, releases, release);

    const std::string content = entry_content(release);
    const fs::path desktop = desktop_folder();
    write_entry(data / "applications", content);
    mark_trusted(write_entry(desktop, content));
    return shortcut_result::installed;
}

#else

std::optional<PackagedBuild> running_packaged_build() { return std::nullopt; }

ResultRecord install_linux_shortcuts(const PackagedBuild&) { return shortcut_result::not_packaged; }

#endif

ResultRecord install_linux_shortcuts() {
    const auto build = running_packaged_build();
    if (!build) return shortcut_result::not_packaged;
    return install_linux_shortcuts(*build);
}

}  // namespace pistavolo
