// The setup program (Pistavolo-PC-setup-x64.exe) under Wine, each case in a Wine prefix of its own on a virtual
// display: a silent install and what it lays out, registers and asks of the firewall; a folder outside Program
// Files refused; the installed program started; an upgrade in place, also while a standalone bridge runs from the
// install folder; a silent uninstall while the program runs; and the signed packages.
// Wine's firewall is a stand-in, so netsh.exe in the prefix's system folder is replaced by a recorder, and the
// test checks exactly what the setup program asked of it.
#include "harness/bridge_harness.h"
#include "integration/windows/wine_test_support.h"
#include "support/bridge_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>

namespace pistavolo::testing {
namespace {

namespace fs = std::filesystem;

constexpr double start_limit = 90.0;
const std::string product_folder = "C:\\Program Files\\Pistavolo PC";
const std::string uninstall_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PistavoloPC";

fs::path packages() { return folder_from("PISTAVOLO_WINDOWS_PACKAGES"); }

std::string project_version() {
    static const std::regex line("CMAKE_PROJECT_VERSION:STATIC=([0-9.]+)");
    std::smatch match;
    const std::string cache = content_of(windows_build() / "CMakeCache.txt");
    return std::regex_search(cache, match, line) ? match[1].str() : std::string();
}

std::string newer_version() {
    const std::string version = project_version();
    const auto last = version.rfind('.');
    return version.substr(0, last + 1) + std::to_string(std::stoi(version.substr(last + 1)) + 1);
}

// A file of this machine as Wine's drive Z: names it.
std::string on_drive_z(const fs::path& path) {
    std::string windows = "Z:" + path.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream text(line);
    while (std::getline(text, field, separator)) fields.push_back(field);
    return fields;
}

// The bytes of `text` as UTF-16LE, as a shortcut stores its paths.
std::string utf16(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

class WindowsSetup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/wine/with-display";
        scratch = fs::temp_directory_path() / ("pistavolo-setup-" + std::to_string(getpid()));
        fs::create_directories(scratch);

        opened = record_opened_pages(scratch);

        // netsh.exe: the recorder, loaded instead of Wine's own.
        const auto system = wine_prefix() / "drive_c" / "windows" / "system32";
        // Replaced, not rewritten: the prefix's files are hard links to its template's.
        fs::remove(system / "netsh.exe");
        fs::copy_file(windows_build() / "record-arguments.exe", system / "netsh.exe");
        netsh_calls_file = system / "netsh-calls.txt";
        const char* overrides = std::getenv("WINEDLLOVERRIDES");
        setenv("WINEDLLOVERRIDES", ((overrides ? std::string(overrides) + ";" : "") + "netsh.exe=n").c_str(), 1);

        installed = wine_prefix() / "drive_c" / "Program Files" / "Pistavolo PC";
        start_menu_shortcut = wine_prefix() / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                              "Programs" / "Pistavolo PC.lnk";
        desktop_shortcut = wine_prefix() / "drive_c" / "users" / "Public" / "Desktop" / "Pistavolo PC.lnk";
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    int run(const std::vector<std::string>& command, std::string* output = nullptr) {
        BridgeProcess process(command, wine());
        const int status = process.finish();
        if (output) *output = process.stdout_text;
        return status;
    }

    int install(const std::string& package) { return run({setup_program(package).string(), "/S"}); }

    // Into `folder`, a Windows path. /D= must stand unquoted at the end of the command line, spaces and all, which
    // Wine's quoting of a program's arguments would not give it: the line is written in a batch file.
    int install_into(const std::string& package, const std::string& folder) {
        const auto batch = scratch / "install.bat";
        std::ofstream(batch) << "@\"" << on_drive_z(setup_program(package)) << "\" /S /D=" << folder << "\r\n";
        return run({"cmd", "/c", on_drive_z(batch)});
    }

    static fs::path setup_program(const std::string& package) {
        return packages() / package / "Pistavolo-PC-setup-x64.exe";
    }

    // The silent uninstaller hands over to a copy of itself and ends at once; the removal is done when the
    // program's folder has gone.
    bool uninstall() {
        if (run({(installed / "uninstall.exe").string(), "/S"}) != 0) return false;
        return wait_until([&] { return !fs::exists(installed); }, 60);
    }

    // The uninstall entry's values; empty when there is none.
    std::map<std::string, std::string> uninstall_entry() {
        std::string output;
        std::map<std::string, std::string> values;
        if (run({"reg", "query", uninstall_key}, &output) != 0) return values;
        static const std::regex value(R"(^\s+(\S+)\s+(REG_\w+)\s+(.*?)\r?$)");
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, value)) values[match[1]] = match[3];
        }
        return values;
    }

    int count_of_entries_named_pistavolo() {
        std::string output;
        run({"reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"}, &output);
        static const std::regex display_name(R"(DisplayName\s+REG_SZ\s+Pistavolo PC\r?$)");
        int count = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) count += std::regex_search(line, display_name);
        return count;
    }

    std::vector<std::vector<std::string>> netsh_calls() {
        std::vector<std::vector<std::string>> calls;
        for (const auto& line : lines_in(netsh_calls_file)) calls.push_back(split(line, '\t'));
        return calls;
    }

    std::unique_ptr<BridgeProcess> start_installed_program() {
        return std::make_unique<BridgeProcess>(std::vector<std::string>{(installed / "Pistavolo-PC.exe").string()},
                                               wine());
    }

    // Waits for the management page the program opens; its port and path.
    std::pair<unsigned short, std::string> wait_for_management_page(std::size_t opening) {
        EXPECT_TRUE(wait_until([&] { return lines_in(opened).size() >= opening; }, start_limit))
            << "the management page was never opened";
        if (lines_in(opened).size() < opening) return {0, {}};
        const std::string url = lines_in(opened).at(opening - 1);
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        const auto path_at = url.find('/', prefix.size());
        return {static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), path_at - prefix.size()))),
                url.substr(path_at)};
    }

    fs::path scratch, opened, netsh_calls_file, installed, start_menu_shortcut, desktop_shortcut;
};

std::vector<std::string> netsh(const std::string& arguments) {
    auto call = split(arguments, '|');
    call.insert(call.begin(), "C:\\windows\\system32\\netsh.exe");
    return call;
}

std::vector<std::vector<std::string>> firewall_rules_added() {
    const std::string gui = product_folder + "\\Pistavolo-PC.exe", bridge = product_folder + "\\pistavolo-bridge.exe";
    return {
        netsh("advfirewall|firewall|delete|rule|name=all|dir=in|program=" + gui),
        netsh("advfirewall|firewall|delete|rule|name=all|dir=in|program=" + bridge),
        netsh("advfirewall|firewall|add|rule|name=Pistavolo PC|dir=in|action=allow|program=" + gui +
              "|protocol=TCP|localport=8787|profile=private,public|enable=yes"),
        netsh("advfirewall|firewall|add|rule|name=Pistavolo PC|dir=in|action=allow|program=" + bridge +
              "|protocol=TCP|localport=8787|profile=private,public|enable=yes"),
    };
}

TEST_F(WindowsSetup, SilentInstallLaysOutTheProgramShortcutsEntryAndFirewallRules) {
    ASSERT_EQ(install("current"), 0);

    for (const char* file : {"Pistavolo-PC.exe", "pistavolo-bridge.exe", "uninstall.exe"})
        EXPECT_TRUE(fs::is_regular_file(installed / file)) << file;
    for (const auto& page : fs::directory_iterator(windows_build() / "static"))
        EXPECT_TRUE(fs::is_regular_file(installed / "_internal" / "static" / page.path().filename()))
            << page.path().filename();
    EXPECT_TRUE(fs::is_regular_file(installed / "_internal" / "brand" / "pistavolo-brand.svg"));

    // Both shortcuts lead to the installed program, for every user of the PC.
    const std::string target = product_folder + "\\Pistavolo-PC.exe";
    for (const auto& shortcut : {start_menu_shortcut, desktop_shortcut}) {
        ASSERT_TRUE(fs::is_regular_file(shortcut)) << shortcut;
        const std::string bytes = content_of(shortcut);
        EXPECT_TRUE(bytes.find(target) != std::string::npos || bytes.find(utf16(target)) != std::string::npos)
            << shortcut << " does not lead to " << target;
    }

    const auto entry = uninstall_entry();
    EXPECT_EQ(entry.at("DisplayName"), "Pistavolo PC");
    EXPECT_EQ(entry.at("DisplayVersion"), project_version());
    EXPECT_EQ(entry.at("Publisher"), "Pistavolo");
    EXPECT_EQ(entry.at("DisplayIcon"), target + ",0");
    EXPECT_EQ(entry.at("InstallLocation"), product_folder);
    EXPECT_EQ(entry.at("UninstallString"), "\"" + product_folder + "\\uninstall.exe\"");
    EXPECT_EQ(entry.at("QuietUninstallString"), "\"" + product_folder + "\\uninstall.exe\" /S");
    EXPECT_EQ(entry.at("NoModify"), "0x1");
    EXPECT_EQ(entry.at("NoRepair"), "0x1");
    // The size in KiB: the two programs alone are megabytes.
    EXPECT_GT(std::stoul(entry.at("EstimatedSize"), nullptr, 16), 1000u);

    // Rules Windows may have added for the programs go, then one allow rule each: TCP on the program's port, on
    // the profiles a venue network has.
    EXPECT_EQ(netsh_calls(), firewall_rules_added());
}

TEST_F(WindowsSetup, AFolderOutsideProgramFilesIsRefusedBeforeAnythingIsWritten) {
    const std::string outside[] = {
        "C:\\Pistavolo PC",
        "C:\\Program Files Extra\\Pistavolo PC",
        "C:\\Program Files\\..\\Pistavolo PC",
        "C:\\Program Files",
    };
    for (const auto& folder : outside) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(install_into("current", folder), 2);
        EXPECT_FALSE(fs::exists(wine_prefix() / "drive_c" / "Pistavolo PC"));
        EXPECT_FALSE(fs::exists(wine_prefix() / "drive_c" / "Program Files Extra"));
        EXPECT_FALSE(fs::exists(installed / "Pistavolo-PC.exe"));
        EXPECT_TRUE(uninstall_entry().empty());
        EXPECT_TRUE(netsh_calls().empty()) << "no firewall rule either";
    }
    // Any folder inside Program Files will do.
    EXPECT_EQ(install_into("current", "C:\\Program Files\\Club\\Pistavolo PC"), 0);
    EXPECT_TRUE(fs::is_regular_file(wine_prefix() / "drive_c" / "Program Files" / "Club" / "Pistavolo PC" /
                                    "pistavolo-bridge.exe"));
}

TEST_F(WindowsSetup, TheInstalledProgramStartsServesItsPagesAndHandsOver) {
    ASSERT_EQ(install("current"), 0);
    auto program = start_installed_program();
    const auto [port, manage_path] = wait_for_management_page(1);
    ASSERT_NE(port, 0);
    EXPECT_EQ(http_request(port, {"GET", manage_path}).status, 200);
    EXPECT_EQ(http_request(port, {"GET", "/static/app.js"}).status, 200);

    auto second = start_installed_program();
    EXPECT_EQ(second->finish(), 0) << second->stderr_text;
    const auto [again_port, again_path] = wait_for_management_page(2);
    EXPECT_EQ(again_port, port);
    EXPECT_EQ(again_path, manage_path);

    BridgeProcess close({(windows_build() / "window-remote.exe").string(), "close", "10"}, wine());
    EXPECT_EQ(close.finish(), 0) << "the window did not go away";
    EXPECT_EQ(program->finish(), 0);
}

TEST_F(WindowsSetup, TheFinishPageOpensTheProgramThroughTheDesktopShell) {
    // Every page with its defaults, as an operator clicks through: the finish page's "Abrir" is ticked.
    BridgeProcess setup({setup_program("current").string()}, wine());
    BridgeProcess wizard({(windows_build() / "window-remote.exe").string(), "through", "Pistavolo PC", "240"}, wine());
    EXPECT_EQ(wizard.finish(), 0) << "the wizard did not end; pressed:\n" << wizard.stdout_text;
    EXPECT_EQ(setup.finish_within(60), std::optional<int>(0));
    // Explorer started the program; it opens its page and serves it (whose token it is, only Windows shows).
    const auto [port, manage_path] = wait_for_management_page(1);
    ASSERT_NE(port, 0);
    HttpCall page;
    page.target = manage_path;
    EXPECT_EQ(http_request(port, page).status, 200);
    BridgeProcess close({(windows_build() / "window-remote.exe").string(), "close", "10"}, wine());
    EXPECT_EQ(close.finish(), 0) << "the window did not go away";
    EXPECT_TRUE(wait_until([&] { return !serving_on(port); }, 30));
}

TEST_F(WindowsSetup, ANewerVersionReplacesTheOlderInPlace) {
    ASSERT_EQ(install("current"), 0);
    // A page file that the newer version no longer ships.
    const auto leftover = installed / "_internal" / "static" / "old-page.js";
    std::ofstream(leftover) << "old";

    ASSERT_EQ(install("newer"), 0);
    EXPECT_EQ(uninstall_entry().at("DisplayVersion"), newer_version());
    EXPECT_EQ(count_of_entries_named_pistavolo(), 1) << "one entry in the installed programs";
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_regular_file(installed / "_internal" / "static" / "index.html"));
    EXPECT_TRUE(fs::is_regular_file(installed / "Pistavolo-PC.exe"));
    auto twice = firewall_rules_added();
    const auto again = firewall_rules_added();
    twice.insert(twice.end(), again.begin(), again.end());
    EXPECT_EQ(netsh_calls(), twice);
}

TEST_F(WindowsSetup, AnUpgradeStopsAStandaloneBridgeOfTheInstallFolderInOrderFirst) {
    ASSERT_EQ(install("current"), 0);
    BridgeProcess bridge({(installed / "pistavolo-bridge.exe").string(), "--lan-ip", "10.77.0.1"}, wine());
    ASSERT_TRUE(bridge.wait_for_output("Ctrl+C", start_limit)) << bridge.stdout_text << bridge.stderr_text;
    const std::string prefix = "http://127.0.0.1:8787";
    const auto at = bridge.stdout_text.find(prefix);
    ASSERT_NE(at, std::string::npos) << bridge.stdout_text;
    const auto path_at = at + prefix.size();
    const std::string manage_path =
        bridge.stdout_text.substr(path_at, bridge.stdout_text.find_first_of("\r\n", at) - path_at);
    TestClient operator_window(8787, manage_path + "/ws", same_origin(8787));
    EXPECT_EQ(operator_window.read_json(30).at("type"), "hello");
    // A bridge of a portable copy elsewhere is none of the setup's business.
    const auto portable = scratch / "Portable";
    fs::copy(installed, portable, fs::copy_options::recursive);
    BridgeProcess elsewhere({(portable / "pistavolo-bridge.exe").string(), "--lan-ip", "10.77.0.1", "--port", "18787"},
                            wine());
    ASSERT_TRUE(elsewhere.wait_for_output("Ctrl+C", start_limit)) << elsewhere.stdout_text << elsewhere.stderr_text;

    ASSERT_EQ(install("newer"), 0);
    // The bridge ran its orderly stop before its files were replaced.
    const auto closed = operator_window.read_close(30);
    EXPECT_EQ(closed.code, 1001);
    EXPECT_EQ(closed.reason, "PC bridge stopped");
    EXPECT_EQ(bridge.finish_within(30), std::optional<int>(0)) << bridge.stderr_text;
    EXPECT_FALSE(serving_on(8787));
    EXPECT_EQ(uninstall_entry().at("DisplayVersion"), newer_version());
    EXPECT_TRUE(serving_on(18787)) << "the portable bridge was stopped too";
    elsewhere.signal(SIGINT);
    EXPECT_EQ(elsewhere.finish(), 0);
}

TEST_F(WindowsSetup, SilentUninstallClosesTheRunningProgramAndLeavesNothingBehind) {
    ASSERT_EQ(install("current"), 0);
    auto program = start_installed_program();
    const auto [port, manage_path] = wait_for_management_page(1);
    ASSERT_NE(port, 0);

    ASSERT_TRUE(uninstall()) << "the program's folder is still there";
    // The program was asked to close and ran its orderly stop: it ended, nothing serves, no state file is left.
    EXPECT_EQ(program->finish_within(30), std::optional<int>(0));
    EXPECT_FALSE(serving_on(port));
    const auto directory = private_directory();
    EXPECT_TRUE(directory.empty() || !fs::exists(directory / "instance.json"));

    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(start_menu_shortcut));
    EXPECT_FALSE(fs::exists(desktop_shortcut));
    EXPECT_TRUE(uninstall_entry().empty());
    auto calls = firewall_rules_added();
    calls.push_back(netsh("advfirewall|firewall|delete|rule|name=Pistavolo PC"));
    EXPECT_EQ(netsh_calls(), calls);
}

TEST_F(WindowsSetup, SignedPackagesVerifyAgainstTheirCertificateAndStillRun) {
    const auto certificate = (packages() / "signing" / "certificate.pem").string();
    const auto verify = [&](const fs::path& file) {
        BridgeProcess check({"verify", "-CAfile", certificate, "-in", file.string()}, "/usr/bin/osslsigncode");
        return check.finish();
    };
    EXPECT_EQ(verify(packages() / "signed" / "Pistavolo-PC-setup-x64.exe"), 0);
    EXPECT_NE(verify(packages() / "current" / "Pistavolo-PC-setup-x64.exe"), 0) << "the unsigned one is not";

    const auto unpacked = scratch / "zip";
    fs::create_directories(unpacked);
    BridgeProcess unzip({"-E", "chdir", unpacked.string(), "cmake", "-E", "tar", "xf",
                         (packages() / "signed" / "Pistavolo-PC-windows-x64.zip").string()},
                        "/usr/bin/cmake");
    ASSERT_EQ(unzip.finish(), 0);
    EXPECT_EQ(verify(unpacked / "Pistavolo-PC.exe"), 0);
    EXPECT_EQ(verify(unpacked / "pistavolo-bridge.exe"), 0);

    ASSERT_EQ(install("signed"), 0);
    EXPECT_EQ(verify(installed / "Pistavolo-PC.exe"), 0);
    EXPECT_EQ(verify(installed / "uninstall.exe"), 0) << "the uninstaller is signed as it is written";

    // The signed bridge still runs: it answers a missing option with its usage.
    BridgeProcess bridge({(installed / "pistavolo-bridge.exe").string()}, wine());
    EXPECT_EQ(bridge.finish(), 2);
    EXPECT_NE(bridge.stderr_text.find("the following arguments are required: --lan-ip"), std::string::npos)
        << bridge.stderr_text;
}

}  // namespace
}  // namespace pistavolo::testing
