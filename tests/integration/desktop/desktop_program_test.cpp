// The desktop program as an operator starts it, on Qt's offscreen platform inside the test's private network
// namespace: the management page's address, whose path is the admin token, reaches the browser only through an
// owner-only page in the private directory, never a command line that every local user can read; and when no
// browser can be opened, nothing the program writes holds it. A program started from a desktop entry has its
// output in the system journal, on disk.
#include "support/bridge_process.h"
#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace pistavolo::testing {
namespace {

namespace fs = std::filesystem;

std::string desktop_program() {
    const char* build = std::getenv("PISTAVOLO_BUILD");
    return build ? (fs::path(build) / "Pistavolo-PC").string() : "Pistavolo-PC";
}

// The opener finds no browser: it says so, with what it was given, on both of its streams, as xdg-open does,
// and keeps its arguments and its environment in records for the test.
TEST(DesktopProgram, TheAdminTokenIsInNoCommandLineEnvironmentOrOutput) {
    TemporaryHome home;
    const auto bin = home.root() / "bin";
    const auto record = home.root() / "record";
    const auto environment = home.root() / "environment";
    fs::create_directory(bin);
    put(bin / "xdg-open", "#!/bin/sh\n/usr/bin/env > '" + environment.string() + "'\necho \"$1\" >> '" +
                              record.string() +
                              "'\necho \"xdg-open: no method available for opening '$1'\"\n"
                              "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ScopedEnvironment path("PATH", bin.string());
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");

    BridgeProcess program({}, desktop_program());
    // The window opens the page as soon as the service is ready; the opener's record shows that it was asked.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (content_of(record).find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The opener was given the launch page in the private directory, which holds the management page's address.
    const std::string opened = content_of(record).substr(0, content_of(record).find('\n'));
    ASSERT_EQ(fs::path(opened), home.private_directory() / "open.html") << "the opener was not run: " << opened;
    struct stat status {};
    ASSERT_EQ(::lstat(opened.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string page = content_of(opened);
    const std::string prefix = "content=\"0; url=http://127.0.0.1:8787/manage/";
    const auto token_at = page.find(prefix);
    ASSERT_NE(token_at, std::string::npos) << page;
    const std::string token = page.substr(token_at + prefix.size(), 43);
    ASSERT_EQ(page.substr(token_at + prefix.size() + 43, 2), "\">") << page;
    EXPECT_EQ(content_of(environment).find(token), std::string::npos);
    // The information box now waits for the operator; whatever the program printed on the way is in the pipes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program.signal(SIGKILL);
    program.finish();
    const std::string output = program.stdout_text + program.stderr_text;
    EXPECT_EQ(output.find(token), std::string::npos) << output;
    EXPECT_EQ(output.find("/manage/"), std::string::npos) << output;
}

}  // namespace
}  // namespace pistavolo::testing
