#pragma once
// What the end-to-end tests of the Windows programs under Wine share: the folders the test run names, the Wine
// program, files read whole and waiting for a condition.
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

}  // namespace pistavolo::testing
