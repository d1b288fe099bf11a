#pragma once
// The Linux shortcut installer: copies the packaged build into a per-user releases folder named after its
// content, and points a desktop entry in the application menu and on the desktop at that copy.
#include "desktop/event_queue.h"
#include "desktop/result_record.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pistavolo {

// The portable folder users unpack: `Pistavolo-PC` with `_internal/static` and `_internal/brand` beside it.
struct PackagedBuild {
    std::filesystem::path executable;  // the program's own file, symbolic links resolved
    std::filesystem::path source;      // the folder that holds it
};

// The running program, when it runs as the packaged build on Linux: its executable's real folder holds an
// `_internal` folder. Nothing on other systems or when it runs any other way (a development tree, say).
std::optional<PackagedBuild> running_packaged_build();

// First 16 lower-case hex digits of SHA-256 over the executable's bytes, then, for every regular file (or
// link to one) directly in `_internal/static`, ordered by name in code-point order, its name and its bytes.
// Throws std::filesystem::filesystem_error when something cannot be read.
std::string release_identity(const PackagedBuild& build);

// A path as one quoted argument of a desktop entry's Exec line: \ " ` $ escaped with a backslash, % doubled.
std::string quote(std::string_view text);

// The records the installation answers.
namespace shortcut_result {
extern const ResultRecord installed;
extern const ResultRecord not_packaged;
extern const ResultRecord failed;
}  // namespace shortcut_result

// Installs the running packaged build; `not_packaged` on any other system or build. Blocks for the copy and
// for up to 3 s on each of `xdg-user-dir` and `gio`. Throws (filesystem_error, system_error, runtime_error)
// when the installation fails; the caller turns that into `failed`.
ResultRecord install_linux_shortcuts();

// The same for a given packaged build (what the running program uses, and what tests hand it).
ResultRecord install_linux_shortcuts(const PackagedBuild& build);

// The installer thread's body: installs, turns any error into `failed`, and posts the "installed" desktop
// event with the record. `install` is replaceable so that the error path can be exercised.
void run_install(DesktopEventQueue& events,
                 const std::function<ResultRecord()>& install = [] { return install_linux_shortcuts(); });

}  // namespace pistavolo
