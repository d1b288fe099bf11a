// The Windows process runner: CreateProcessW with a quoted command line, captured output, exit status, time
// limit and output limit, and the PATH search that never looks in the working directory.
#include "common/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pistavolo::run_captured;

std::string helper() {
    const char* build = std::getenv("PISTAVOLO_BUILD");
    return (std::filesystem::path(build ? build : ".") / "print_arguments.exe").string();
}

std::vector<std::string> arguments_read_back(const std::string& output) {
    std::vector<std::string> read;
    std::size_t start = 0;
    for (auto end = output.find('\x1e'); end != std::string::npos; end = output.find('\x1e', start)) {
        read.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return read;
}

TEST(WindowsProcess, EveryArgumentArrivesUnchanged) {
    const std::vector<std::string> table = {
        "plain",
        "with space",
        "",
        "quote\"inside",
        "\"quoted\"",
        "trailing backslash\\",
        "two trailing\\\\",
        "backslashes\\\\\"before quote",
        "C:\\Program Files\\Pistavolo\\",
        "\\\\server\\share",
        "tab\there",
        "new\nline",
        "Conexi\xc3\xb3n de red Bluetooth",
        "ma\xc3\xb1" "ana \xe2\x82\xac \xf0\x9f\x93\xb6",
        "Usuario:(OI)(CI)F",
        "a&b|c<d>e^f%PATH%",
    };
    std::vector<std::string> argv = {helper(), "--arguments"};
    argv.insert(argv.end(), table.begin(), table.end());
    const auto result = run_captured(argv, 30s);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(arguments_read_back(result.output), table);
}

TEST(WindowsProcess, ExitStatusTimeLimitAndOutputLimit) {
    const auto failed = run_captured({helper(), "--exit", "7"}, 30s);
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.timed_out);
    EXPECT_EQ(failed.exit_status, 7);

    const auto start = std::chrono::steady_clock::now();
    const auto slow = run_captured({helper(), "--sleep", "60000"}, 500ms);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.exit_status, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    const auto flood = run_captured({helper(), "--flood"}, 60s);
    EXPECT_TRUE(flood.output_overflow);
    EXPECT_FALSE(flood.timed_out);
    EXPECT_LE(flood.output.size(), pistavolo::captured_output_limit);
}

TEST(WindowsProcess, MissingProgramsAreNotStarted) {
    EXPECT_FALSE(run_captured({"pistavolo-no-such-program"}, 5s).started);
    EXPECT_FALSE(run_captured({"C:\\no\\such\\program.exe"}, 5s).started);
    EXPECT_FALSE(pistavolo::start_detached({"pistavolo-no-such-program"}));
    EXPECT_FALSE(run_captured({}, 5s).started);
}

TEST(WindowsProcess, PathSearchSkipsTheWorkingDirectory) {
    const auto folder = std::filesystem::path(helper()).parent_path();
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // Found by its full name, never as a bare name from the working directory.
    EXPECT_TRUE(pistavolo::find_on_path(helper()));
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    SetEnvironmentVariableA("PATH", ";C:\\windows\\system32");
    EXPECT_FALSE(pistavolo::find_on_path("print_arguments"));
    EXPECT_FALSE(pistavolo::find_on_path("print_arguments.exe"));
    EXPECT_TRUE(pistavolo::find_on_path("cmd"));
    SetEnvironmentVariableA("PATH", saved_path.c_str());
    std::filesystem::current_path(saved);
}

// A bare name is one of Windows' own tools, from the system folder whatever PATH says: a folder put first on
// PATH (here the helper's, as a planted program would be) is never searched.
TEST(WindowsProcess, BareNamesComeFromTheSystemFolderNeverFromPath) {
    const auto folder = std::filesystem::path(helper()).parent_path();
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    SetEnvironmentVariableW(L"PATH", folder.wstring().c_str());
    EXPECT_FALSE(run_captured({"print_arguments"}, 30s).started) << "found through PATH";
    const auto tool = run_captured({"cmd", "/c", "echo", "system"}, 30s);
    EXPECT_TRUE(tool.started) << "cmd from the system folder, with PATH not naming it";
    EXPECT_NE(tool.output.find("system"), std::string::npos);
    SetEnvironmentVariableW(L"PATH", L"");
    EXPECT_TRUE(run_captured({"cmd.exe", "/c", "exit", "0"}, 30s).started) << "with no PATH at all";
    SetEnvironmentVariableA("PATH", saved_path.c_str());
}

}  // namespace
