#pragma once
// What the end-to-end tests of the Windows programs under Wine share: the folders the test run names, the Wine
// program, files read whole, waiting for a condition, the recording browser and the private directory.
#include "harness/bridge_harness.h"
#include "support/bridge_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pistavolo::testing {

// A folder the test run names in the environment; throws when it is not set.
inline std::filesystem::path folder_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) throw std::runtime_error(std::string(variable) + " is not set");
    return value;
}

inline std::filesystem::path windows_build() { return folder_from("PISTAVOLO_WINDOWS_BUILD"); }
inline std::filesystem::path source_tree() { return folder_from("PISTAVOLO_SOURCE"); }
inline std::filesystem::path wine_prefix() { return folder_from("WINEPREFIX"); }

inline std::string wine() {
    const char* program = std::getenv("PISTAVOLO_WINE");
    return program ? program : "/usr/bin/wine";
}

inline std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_in(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream text(content_of(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

template <typename Condition>
bool wait_until(Condition done, double seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Makes Wine's default browser a script that writes down every page it is given, one a line, in
// `folder`/opened.txt; that file's path. Wine hands web addresses and HTML files to the programs its WineBrowser
// key names. The program gives it its launch page, a file: what is written down is the address that page leads
// on to, and what the browser was given goes, one a line, into `folder`/given.txt.
inline std::filesystem::path record_opened_pages(const std::filesystem::path& folder) {
    const auto opened = folder / "opened.txt";
    const auto browser = folder / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (folder / "given.txt").string() << "'\n"
                           << "page=${1#file://}\n"
                           << "if [ -f \"$page\" ]; then\n"
                           << "  sed -n 's/.*http-equiv=\"refresh\" content=\"0; url=\\([^\"]*\\)\".*/\\1/p' \"$page\""
                           << " >> '" << opened.string() << "'\n"
                           << "else\n  printf '%s\\n' \"$1\" >> '" << opened.string() << "'\nfi\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    BridgeProcess registry(
        {"reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", browser.string(), "/f"}, wine());
    if (registry.finish() != 0) throw std::runtime_error("reg add WineBrowser failed: " + registry.stderr_text);
    // Windows gives HTML files to the default browser; in these prefixes, without Wine's HTML engine, nothing
    // has them yet. Wine's own "htmlfile" class hands them to the WineBrowser programs.
    BridgeProcess html(
        {"reg", "add", "HKLM\\Software\\Classes\\.html", "/ve", "/d", "htmlfile", "/f"}, wine());
    if (html.finish() != 0) throw std::runtime_error("reg add .html failed: " + html.stderr_text);
    return opened;
}

// Whether anything answers HTTP on 127.0.0.1:`port`.
inline bool serving_on(unsigned short port) {
    try {
        return http_request(port, HttpCall{}).status != 0;
    } catch (const std::exception&) {
        return false;  // refused: nothing listens
    }
}

// The private directory that %LOCALAPPDATA% names for the prefix's user; empty when there is none.
inline std::filesystem::path private_directory() {
    for (const auto& user : std::filesystem::directory_iterator(wine_prefix() / "drive_c" / "users")) {
        const auto candidate = user.path() / "AppData" / "Local" / "PistavoloPC";
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return {};
}

}  // namespace pistavolo::testing
