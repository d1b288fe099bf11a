// The shortcut installer against real folders and stub `xdg-user-dir` and `gio` programs, all inside a
// throw-away HOME and XDG_DATA_HOME with a PATH that holds only the stubs.
#include "desktop/linux_shortcuts.h"

#include "common/process.h"
#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::content_of;
using testing::put;

// Looked up before any test narrows PATH to its stubs.
const std::optional<std::string> desktop_file_validate = find_on_path("desktop-file-validate");

struct stat link_status(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

struct stat followed_status(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

void put(const fs::path& path, std::string_view text, fs::perms permissions) {
    put(path, text);
    fs::permissions(path, permissions);
}

void set_modification_time(const fs::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Releases keep read-only folders read-only; removing them needs write permission on each folder first.
void remove_tree(const fs::path& root) {
    std::error_code ignored;
    for (auto entry = fs::recursive_directory_iterator(root, ignored); entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(root, ignored);
}

// `copy` holds what `source` holds with links followed: the same folders and files, each with the same
// content, permission bits and modification time, and no link anywhere.
void expect_copy_of(const fs::path& source, const fs::path& copy) {
    auto compare = [](const fs::path& original, const fs::path& copied) {
        const struct stat expected = followed_status(original);
        const struct stat actual = link_status(copied);
        EXPECT_FALSE(S_ISLNK(actual.st_mode)) << copied;
        EXPECT_EQ(S_ISDIR(actual.st_mode), S_ISDIR(expected.st_mode)) << copied;
        EXPECT_EQ(actual.st_mode & 07777, expected.st_mode & 07777) << copied;
        EXPECT_EQ(actual.st_mtim.tv_sec, expected.st_mtim.tv_sec) << copied;
        EXPECT_EQ(actual.st_mtim.tv_nsec, expected.st_mtim.tv_nsec) << copied;
        if (S_ISREG(expected.st_mode)) {
            EXPECT_EQ(content_of(copied), content_of(original)) << copied;
        }
    };
    compare(source, copy);
    std::set<fs::path> in_source;
    const auto follow_links = fs::directory_options::follow_directory_symlink;
    for (const auto& entry : fs::recursive_directory_iterator(source, follow_links)) {
        const fs::path relative = entry.path().lexically_relative(source);
        in_source.insert(relative);
        compare(entry.path(), copy / relative);
    }
    std::set<fs::path> in_copy;
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        in_copy.insert(entry.path().lexically_relative(copy));
    }
    EXPECT_EQ(in_copy, in_source);
}

class ShortcutInstaller : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    fs::path bin = home.root() / "bin";
    fs::path record = home.root() / "record";
    // Characters that the Exec line has to escape, in the folder that every release lies under.
    fs::path data = home.root() / "datos 100% $x";
    testing::ScopedEnvironment data_variable{"XDG_DATA_HOME", data.string()};
    testing::ScopedEnvironment path_variable{"PATH", bin.string()};
    fs::path releases = data / "pistavolo-pc" / "releases";
    fs::path menu_entry = data / "applications" / "pistavolo-pc.desktop";
    fs::path desktop_entry = home.home() / "Desktop" / "pistavolo-pc.desktop";
    fs::path source = home.root() / "Descargas" / "Pistavolo-PC-1.0.0-Linux";
    PackagedBuild build{source / "Pistavolo-PC", source};

    void SetUp() override {
        fs::create_directory(bin);
        make_packaged_build();
    }

    void TearDown() override { remove_tree(home.root()); }

    // What a packaged build holds, plus what a copy has to get right: links to a file and to a folder
    // outside, a read-only folder, unusual permission bits and exact modification times.
    void make_packaged_build() {
        const fs::path internal = source / "_internal";
        fs::create_directories(internal / "static");
        fs::create_directories(internal / "brand");
        fs::create_directories(internal / "lib");
        put(build.executable, "#!/bin/sh\necho version 1\n", fs::perms(0755));
        for (const char* name : {"index.html", "app.js", "app.css", "qr-code.js", "pistavolo-brand.svg"}) {
            put(internal / "static" / name, std::string(name) + " version 1\n");
        }
        put(internal / "brand" / "pistavolo-brand.svg", "<svg/>\n");
        put(internal / "lib" / "libpistavolo.so.1", "library", fs::perms(0640));
        set_modification_time(internal / "lib" / "libpistavolo.so.1", 978307200, 123456789);
        set_modification_time(internal / "lib", 1000000000, 5);
        fs::create_symlink("static/app.css", internal / "current.css");
        fs::create_directories(home.root() / "shared");
        put(home.root() / "shared" / "notes.txt", "shared notes");
        fs::create_directory_symlink(home.root() / "shared", internal / "shared");
        fs::create_directory(internal / "read-only");
        put(internal / "read-only" / "fixed.txt", "fixed", fs::perms(0444));
        fs::permissions(internal / "read-only", fs::perms(0555));
    }

    fs::path release_path() const { return releases / release_identity(build); }

    std::vector<std::string> release_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(releases)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The entry for the release `identity`, spelled out: Exec escapes '%' and '$' of the data folder,
    // Icon does not.
    std::string expected_entry(const std::string& identity) const {
        const std::string root = home.root().string();
        return "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Pistavolo PC\n"
               "Comment=Conecta el crono y comparte la pantalla\n"
               "Exec=\"" + root + "/datos 100%% \\$x/pistavolo-pc/releases/" + identity + "/Pistavolo-PC\"\n"
               "Icon=" + root + "/datos 100% $x/pistavolo-pc/releases/" + identity +
               "/_internal/brand/pistavolo-brand.svg\n"
               "Terminal=false\n"
               "Categories=Utility;\n";
    }

    static std::string script(const std::string& body) { return "#!/bin/sh\n" + body; }

    void write_program(const std::string& name, const std::string& body) {
        put(bin / name, script(body), fs::perms(0755));
    }

    // Shell lines that append the program's name and arguments to the record file.
    std::string recording(const std::string& name) const {
        return "echo \"" + name + " $*\" >> '" + record.string() + "'\n";
    }

    void expect_no_leftovers(const fs::path& folder) const {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name.rfind(".install-", 0), 0u) << entry.path();
            EXPECT_NE(name.rfind(".pistavolo-", 0), 0u) << entry.path();
        }
    }
};

TEST_F(ShortcutInstaller, CopiesTheBuildIntoAReleaseAndWritesBothEntries) {
    EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);

    const std::string identity = release_identity(build);
    EXPECT_EQ(release_names(), std::vector<std::string>{identity});
    expect_copy_of(source, releases / identity);
    expect_no_leftovers(releases);
    for (const auto& entry : {menu_entry, desktop_entry}) {
        EXPECT_EQ(content_of(entry), expected_entry(identity)) << entry;
        EXPECT_EQ(link_status(entry).st_mode & 07777, 0755u) << entry;
        expect_no_leftovers(entry.parent_path());
    }
}

TEST_F(ShortcutInstaller, InstallingAgainCopiesNothingAndRewritesBothEntries) {
    ASSERT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
    const fs::path release = release_path();
    put(release / "added-later", "kept");
    fs::remove(release / "_internal" / "static" / "app.js");
    put(menu_entry, "stale");
    fs::remove(desktop_entry);

    EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
    EXPECT_EQ(release_names(), std::vector<std::string>{release.filename().string()});
    EXPECT_EQ(content_of(release / "added-later"), "kept");
    EXPECT_FALSE(fs::exists(release / "_internal" / "static" / "app.js"));
    EXPECT_EQ(content_of(menu_entry), expected_entry(release.filename().string()));
    EXPECT_EQ(content_of(desktop_entry), expected_entry(release.filename().string()));
}

TEST_F(ShortcutInstaller, ANewerBuildAddsAReleaseAndTheEntriesFollowIt) {
    ASSERT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
    const std::string older = release_identity(build);
    const std::string older_script = content_of(source / "_internal" / "static" / "app.js");

    put(source / "_internal" / "static" / "app.js", "app.js version 2\n");
    const std::string newer = release_identity(build);
    ASSERT_NE(newer, older);
    EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);

    std::vector<std::string> both = {older, newer};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(release_names(), both);
    EXPECT_EQ(content_of(releases / older / "_internal" / "static" / "app.js"), older_script);
    expect_copy_of(source, releases / newer);
    EXPECT_EQ(content_of(menu_entry), expected_entry(newer));
    EXPECT_EQ(content_of(desktop_entry), expected_entry(newer));
}

TEST_F(ShortcutInstaller, WhateverAlreadyStandsAtTheReleasePathIsUsedUnchanged) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<void(const fs::path&)> check;
    } cases[] = {
        {"an empty folder", [](const fs::path& at) { fs::create_directories(at); },
         [](const fs::path& at) { EXPECT_TRUE(fs::is_empty(at)); }},
        {"a half-made release",
         [](const fs::path& at) {
             fs::create_directories(at / "_internal");
             put(at / "Pistavolo-PC", "old");
         },
         [](const fs::path& at) {
             EXPECT_EQ(content_of(at / "Pistavolo-PC"), "old");
             EXPECT_TRUE(fs::is_empty(at / "_internal"));
         }},
        {"a file", [](const fs::path& at) { put(at, "not a folder"); },
         [](const fs::path& at) { EXPECT_EQ(content_of(at), "not a folder"); }},
        {"a link to nowhere", [](const fs::path& at) { fs::create_symlink("missing", at); },
         [](const fs::path& at) { EXPECT_EQ(fs::read_symlink(at), "missing"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(releases);
        const fs::path release = release_path();
        c.make(release);
        EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
        c.check(release);
        EXPECT_EQ(release_names(), std::vector<std::string>{release.filename().string()});
        EXPECT_EQ(content_of(menu_entry), expected_entry(release.filename().string()));
        EXPECT_EQ(content_of(desktop_entry), expected_entry(release.filename().string()));
        remove_tree(releases);
    }
}

TEST_F(ShortcutInstaller, TheDesktopFolderIsTheOneXdgUserDirNamesElseHomeDesktop) {
    const fs::path named = home.root() / "Mi escritorio";
    const fs::path fallback = home.home() / "Desktop";
    const struct {
        const char* what;
        std::optional<std::string> program;  // nothing: not installed
        fs::path folder;
    } cases[] = {
        {"missing", std::nullopt, fallback},
        {"naming a folder", recording("xdg-user-dir") + "echo '  " + named.string() + "\t'\n", named},
        {"failing", "echo '" + named.string() + "'\nexit 1\n", fallback},
        {"printing blanks", "printf ' \\n\\t\\n'\n", fallback},
        {"printing nothing", "exit 0\n", fallback},
        {"killed by a signal", "echo '" + named.string() + "'\nkill -9 $$\n", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.program) write_program("xdg-user-dir", *c.program);
        EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
        EXPECT_EQ(content_of(c.folder / "pistavolo-pc.desktop"), expected_entry(release_identity(build)));
        EXPECT_EQ(fs::exists(named / "pistavolo-pc.desktop"), c.folder == named);
        EXPECT_EQ(fs::exists(fallback / "pistavolo-pc.desktop"), c.folder == fallback);
        fs::remove_all(named);
        fs::remove_all(fallback);
    }
    EXPECT_EQ(content_of(record), "xdg-user-dir DESKTOP\n");
}

TEST_F(ShortcutInstaller, AnXdgUserDirThatHangsOrCannotStartEndsTheInstallation) {
    const struct {
        const char* what;
        std::string program;
    } cases[] = {
        {"hanging", script(recording("xdg-user-dir") + "exec /bin/sleep 60\n")},
        {"not a program", "not a program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(bin / "xdg-user-dir", c.program, fs::perms(0755));
        DesktopEventQueue events;
        const auto started = std::chrono::steady_clock::now();
        run_install(events, [&] { return install_linux_shortcuts(build); });
        // Far below the stub's 60 s: the time limit ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(events.try_take(), (DesktopEvent{"installed", shortcut_result::failed}));
        // The copy before it stays; no entry was written.
        expect_copy_of(source, release_path());
        EXPECT_FALSE(fs::exists(menu_entry));
        EXPECT_FALSE(fs::exists(desktop_entry));
    }
    EXPECT_EQ(content_of(record), "xdg-user-dir DESKTOP\n");
}

TEST_F(ShortcutInstaller, GioMarksTheDesktopEntryTrustedAndNeverFailsTheInstallation) {
    const struct {
        const char* what;
        std::string program;
        fs::perms permissions;
    } cases[] = {
        {"succeeding", script(recording("gio")), fs::perms(0755)},
        {"failing", script(recording("gio") + "exit 2\n"), fs::perms(0755)},
        {"hanging", script(recording("gio") + "exec /bin/sleep 60\n"), fs::perms(0755)},
        {"not a program", "not a program\n", fs::perms(0755)},
        {"not executable", script(recording("gio")), fs::perms(0644)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(bin / "gio", c.program, c.permissions);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(content_of(desktop_entry), expected_entry(release_identity(build)));
    }
    // Only the desktop's entry, once for each case where gio could run.
    const std::string call = "gio set " + desktop_entry.string() + " metadata::trusted true\n";
    EXPECT_EQ(content_of(record), call + call + call);
}

TEST_F(ShortcutInstaller, AFailedCopyLeavesNoStagingFolderAndNoRelease) {
    const fs::path internal = source / "_internal";
    const struct {
        const char* what;
        std::function<void()> make;
        fs::path fault;
    } cases[] = {
        {"a link to nowhere", [&] { fs::create_symlink("missing", internal / "lib" / "gone.so"); },
         internal / "lib" / "gone.so"},
        {"a folder that contains itself", [&] { fs::create_directory_symlink("..", internal / "lib" / "loop"); },
         internal / "lib" / "loop"},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo((internal / "pipe").c_str(), 0600), 0); }, internal / "pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_THROW(install_linux_shortcuts(build), fs::filesystem_error);
        EXPECT_TRUE(fs::is_empty(releases));
        EXPECT_FALSE(fs::exists(menu_entry));
        EXPECT_FALSE(fs::exists(desktop_entry));
        // Nothing partial stands in the way of the next attempt.
        fs::remove(c.fault);
        EXPECT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
        expect_copy_of(source, release_path());
        remove_tree(releases);
        fs::remove(menu_entry);
        fs::remove(desktop_entry);
    }
}

TEST_F(ShortcutInstaller, AFolderThatCannotBeMadeEndsTheInstallationKeepingWhatWasDone) {
    // The desktop folder is taken by a file: the release and the menu entry are already done by then.
    const fs::path taken = home.root() / "taken";
    put(taken, "a file");
    write_program("xdg-user-dir", "echo '" + taken.string() + "'\n");
    EXPECT_THROW(install_linux_shortcuts(build), fs::filesystem_error);
    expect_copy_of(source, release_path());
    EXPECT_EQ(content_of(menu_entry), expected_entry(release_identity(build)));
    expect_no_leftovers(menu_entry.parent_path());
    EXPECT_EQ(content_of(taken), "a file");

    // The data folder is taken by a file: nothing can be done at all.
    remove_tree(data);
    put(data, "a file");
    EXPECT_THROW(install_linux_shortcuts(build), fs::filesystem_error);
    EXPECT_EQ(content_of(data), "a file");
}

TEST_F(ShortcutInstaller, TheEntriesPassDesktopFileValidate) {
    ASSERT_TRUE(desktop_file_validate) << "desktop-file-validate is missing (Debian package desktop-file-utils)";
    // A backslash is left out: the entry format reads it as an escape before the Exec quoting.
    for (const std::string name : {"datos", "datos 100% $x", "it's \"quoted\" `cmd`", "ñandú #1 ; [a] = b"}) {
        SCOPED_TRACE(name);
        data_variable.set((home.root() / name).string());
        ASSERT_EQ(install_linux_shortcuts(build), shortcut_result::installed);
        for (const auto& entry : {home.root() / name / "applications" / "pistavolo-pc.desktop", desktop_entry}) {
            const ProcessResult result = run_captured({*desktop_file_validate, entry.string()}, 20s);
            EXPECT_EQ(result.exit_status, 0) << entry;
            EXPECT_EQ(result.output, "") << entry;
        }
    }
}

TEST_F(ShortcutInstaller, TheInstallerThreadPostsTheRecordAsTheInstalledEvent) {
    DesktopEventQueue events;
    run_install(events, [&] { return install_linux_shortcuts(build); });
    EXPECT_EQ(events.try_take(), (DesktopEvent{"installed", shortcut_result::installed}));
    EXPECT_EQ(events.try_take(), std::nullopt);
}

// The test program runs from the build tree: it is no packaged build, and nothing is written.
TEST_F(ShortcutInstaller, AProgramThatIsNotThePackagedBuildInstallsNothing) {
    EXPECT_EQ(running_packaged_build(), std::nullopt);
    DesktopEventQueue events;
    run_install(events);
    EXPECT_EQ(events.try_take(), (DesktopEvent{"installed", shortcut_result::not_packaged}));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(home.home() / "Desktop"));
}

// The probe program copied in as the packaged build's executable and started through a link from elsewhere:
// the running program finds its real folder, digests its own bytes, and the release it makes is a packaged
// build itself.
TEST_F(ShortcutInstaller, TheRunningPackagedBuildInstallsItselfThroughALink) {
    fs::remove(build.executable);
    fs::copy_file(SHORTCUT_INSTALLER_PROBE, build.executable);
    const fs::path launcher = home.root() / "launcher";
    fs::create_symlink(build.executable, launcher);
    const std::string installed = "ok\n" + shortcut_result::installed.message + "\n";

    EXPECT_EQ(run_captured({launcher.string()}, 60s).output, installed);
    const std::string identity = release_identity(build);
    EXPECT_EQ(release_names(), std::vector<std::string>{identity});
    expect_copy_of(source, releases / identity);
    EXPECT_EQ(content_of(menu_entry), expected_entry(identity));

    // Started from the menu afterwards: the same release, nothing new.
    EXPECT_EQ(run_captured({(releases / identity / "Pistavolo-PC").string()}, 60s).output, installed);
    EXPECT_EQ(release_names(), std::vector<std::string>{identity});

    // Where it was built, without _internal beside it, it is no packaged build.
    remove_tree(data);
    EXPECT_EQ(run_captured({SHORTCUT_INSTALLER_PROBE}, 60s).output,
              "not ok\n" + shortcut_result::not_packaged.message + "\n");
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace pistavolo
