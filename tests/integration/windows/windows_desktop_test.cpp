// Pistavolo-PC.exe, the Windows desktop program, unpacked as the package lays it out into a folder whose path
// holds spaces and non-ASCII letters, and run under Wine on a virtual X display with a Wine prefix of its own
// (tests/wine/with-display and tests/wine/private-prefix).
// The default browser is a recorder (Wine hands web addresses and HTML files to the programs its WineBrowser key
// names), so the test sees every page the program opens, fetches it on loopback, and drives the window from
// outside.
#include "harness/bridge_harness.h"
#include "integration/windows/wine_test_support.h"
#include "support/bridge_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pistavolo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wine starts slowly, more so while the machine is busy building.
constexpr double start_limit = 90.0;

class WindowsDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/wine/with-display";

        scratch = fs::temp_directory_path() / ("pistavolo-desktop-" + std::to_string(getpid()));
        fs::create_directories(scratch);
        opened = record_opened_pages(scratch);

        // The package's layout: the two programs with the pages and icon in _internal, and no static/ beside.
        folder = wine_prefix() / "drive_c" / "users" / "José" / "Descargas" / "Pistavolo PC";
        fs::remove_all(folder);
        fs::create_directories(folder / "_internal" / "brand");
        fs::copy_file(windows_build() / "Pistavolo-PC.exe", folder / "Pistavolo-PC.exe");
        fs::copy(windows_build() / "static", folder / "_internal" / "static", fs::copy_options::recursive);
        fs::copy_file(source_tree() / "brand" / "pistavolo-brand.svg",
                      folder / "_internal" / "brand" / "pistavolo-brand.svg");
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    std::unique_ptr<BridgeProcess> start_program() {
        return std::make_unique<BridgeProcess>(std::vector<std::string>{(folder / "Pistavolo-PC.exe").string()},
                                               wine());
    }

    int window_remote(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> command{(windows_build() / "window-remote.exe").string()};
        command.insert(command.end(), args.begin(), args.end());
        BridgeProcess remote(command, wine());
        const int status = remote.finish();
        if (output) *output = remote.stdout_text;
        return status;
    }

    fs::path scratch;
    fs::path opened;
    fs::path folder;
};

TEST_F(WindowsDesktop, StartsServesItsPagesHandsOverAndClosesCleanly) {
    const auto started = Clock::now();
    auto program = start_program();
    ASSERT_TRUE(wait_until([&] { return !lines_in(opened).empty(); }, start_limit))
        << "the management page was never opened";
    const double ready_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    RecordProperty("ready_seconds", std::to_string(ready_seconds));
    std::cout << "Pistavolo-PC.exe opened the management page " << ready_seconds << " s after its start\n";

    // The page opened is the management page on loopback, served from _internal/static.
    const std::string url = lines_in(opened).at(0);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const auto path_at = url.find('/', prefix.size());
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), path_at - prefix.size())));
    const std::string manage_path = url.substr(path_at);
    EXPECT_EQ(manage_path.size(), std::string("/manage/").size() + 43);
    const auto page = http_request(port, {"GET", manage_path});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(http_request(port, {"GET", "/static/app.js"}).status, 200);
    // The browser was given the launch page in the private directory, never the address with the admin token.
    const auto given = lines_in(scratch / "given.txt");
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].find("/manage/"), std::string::npos) << given[0];
    EXPECT_EQ(given[0].find(url.substr(url.rfind('/') + 1)), std::string::npos) << given[0];
    EXPECT_TRUE(given[0].ends_with("PistavoloPC/open.html")) << given[0];

    std::string status;
    EXPECT_EQ(window_remote({"status"}, &status), 0);
    EXPECT_EQ(status.substr(0, status.find_first_of("\r\n")),
              "Sigue los pasos en el navegador. Deja esta ventana abierta mientras utilizas el crono.");

    // The running instance keeps its lock and state file in %LOCALAPPDATA%\PistavoloPC.
    const auto directory = private_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_TRUE(fs::exists(directory / "instance.lock"));
    EXPECT_TRUE(fs::exists(directory / "instance.json"));

    // A second start hands over: the first opens the page again and the second ends at once.
    auto second = start_program();
    EXPECT_EQ(second->finish(), 0) << second->stderr_text;
    ASSERT_TRUE(wait_until([&] { return lines_in(opened).size() == 2; }, 30)) << "no second opening";
    EXPECT_EQ(lines_in(opened).at(1), url);

    // The title bar's close, then OK on the confirmation: the program ends and leaves no state file.
    EXPECT_EQ(window_remote({"close", "10"}), 0) << "the window did not go away";
    EXPECT_EQ(program->finish(), 0);
    EXPECT_FALSE(fs::exists(directory / "instance.json"));
    EXPECT_FALSE(fs::exists(directory / "open.html")) << "the launch page outlived the program";
    EXPECT_FALSE(serving_on(port)) << "still serving after the close";

    // Nothing the program printed holds the admin token.
    const std::string token = manage_path.substr(std::string("/manage/").size());
    EXPECT_EQ(program->stdout_text.find(token), std::string::npos);
    EXPECT_EQ(program->stderr_text.find(token), std::string::npos);
}

TEST_F(WindowsDesktop, EnterAtStartOpensThePageAndTheEndOfTheSessionStopsInOrder) {
    auto program = start_program();
    ASSERT_TRUE(wait_until([&] { return !lines_in(opened).empty(); }, start_limit))
        << "the management page was never opened";
    const std::string url = lines_in(opened).at(0);
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.find(':', 5) + 1)));

    // The keyboard as the operator finds it: nothing clicked, no Tab pressed, Enter opens the page again. The
    // window comes to the foreground and its open button takes the focus once the bridge is ready, which on a busy
    // machine may be a moment after the page was opened; a key typed before that goes nowhere.
    ASSERT_EQ(window_remote({"wait-focus", "30"}), 0) << "the open button never had the keyboard focus";
    // The virtual display has no window manager to hand the X keyboard focus to the foreground window, as a
    // desktop does; without it a key goes to whatever lies under the pointer.
    BridgeProcess key({"search", "--name", "^Pistavolo PC$", "windowfocus", "--sync", "key", "Return"},
                      "/usr/bin/xdotool");
    ASSERT_EQ(key.finish(), 0) << key.stderr_text;
    ASSERT_TRUE(wait_until([&] { return lines_in(opened).size() == 2; }, 30)) << "Enter did not open the page";
    EXPECT_EQ(lines_in(opened).at(1), url);

    // Logoff or shutdown: Wine sends WM_QUERYENDSESSION and WM_ENDSESSION to every window, as Windows does.
    const auto directory = private_directory();
    ASSERT_TRUE(fs::exists(directory / "instance.json"));
    BridgeProcess end_session({"wineboot", "--end-session"}, wine());
    end_session.finish_within(60);
    const auto status = program->finish_within(30);
    ASSERT_TRUE(status.has_value()) << "still running after the end of the session";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(directory / "instance.json")) << "the single instance was not released in order";
    EXPECT_FALSE(serving_on(port)) << "still serving after the end of the session";
}

TEST_F(WindowsDesktop, AloneOutOfItsPackageItSaysToExtractTheZipAndListensNowhere) {
    // As Explorer runs it when double-clicked inside the ZIP: the executable alone in a temporary folder.
    const auto alone = scratch / "Temp José" / "Pistavolo-PC.exe";
    fs::create_directories(alone.parent_path());
    fs::copy_file(folder / "Pistavolo-PC.exe", alone);
    BridgeProcess program({alone.string()}, wine());

    std::string text;
    ASSERT_EQ(window_remote({"box", "Pistavolo PC", "60"}, &text), 0) << "no message box";
    EXPECT_EQ(text.rfind("Extrae todo el ZIP antes de abrir Pistavolo PC", 0), 0u) << text;
    EXPECT_FALSE(serving_on(8787)) << "nothing listens while the box is up";
    EXPECT_FALSE(fs::exists(private_directory() / "instance.json")) << "no instance was started either";
    ASSERT_EQ(window_remote({"box", "Pistavolo PC", "10", "ok"}), 0);
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(lines_in(opened).empty());
}

TEST_F(WindowsDesktop, TwoStartsAtTheSameMomentMakeOneInstance) {
    auto first = start_program();
    auto second = start_program();
    ASSERT_TRUE(wait_until([&] { return !lines_in(opened).empty(); }, start_limit))
        << "the management page was never opened";
    // One of them handed over and ended; closing the one window ends the other. A second instance would have
    // opened a page of its own bridge, and its window would keep it running.
    EXPECT_EQ(window_remote({"close", "10"}), 0) << "the window did not go away";
    EXPECT_EQ(first->finish(), 0);
    EXPECT_EQ(second->finish(), 0);
    const std::string url = lines_in(opened).at(0);
    for (const auto& line : lines_in(opened)) EXPECT_EQ(line, url) << "one bridge, one management page";
    EXPECT_FALSE(fs::exists(private_directory() / "instance.json"));
}

}  // namespace
}  // namespace pistavolo::testing
