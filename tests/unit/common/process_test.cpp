#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pistavolo::find_on_path;
using pistavolo::HeldProcess;
using pistavolo::ProcessResult;
using pistavolo::run_captured;
using pistavolo::start_detached;

ProcessResult run_script(const std::string& script, std::chrono::milliseconds limit = 20s) {
    return run_captured({"/bin/sh", "-c", script}, limit);
}

// The state letter of a process ('Z' for a zombie), or nothing once it is gone from the process table.
std::optional<char> process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// A process ends a moment after it is killed or finishes; waits (bounded) for it to stop running, or with
// `reaped` also to leave the process table, which needs its parent to reap it.
bool stops(pid_t pid, bool reaped) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto state = process_state(pid);
        if (!state || (!reaped && *state == 'Z')) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pistavolo-process-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name, const std::string& content, std::filesystem::perms perms) const {
        auto file_path = path_ / name;
        std::ofstream(file_path) << content;
        std::filesystem::permissions(file_path, perms);
        return file_path.string();
    }

private:
    std::filesystem::path path_;
};

constexpr auto executable = std::filesystem::perms::owner_all;
constexpr auto not_executable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST(RunCaptured, CapturesStandardOutputAndExitStatus) {
    auto result = run_script("printf 'one\\ntwo'; echo noise >&2; exit 3");
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.output, "one\ntwo");

    EXPECT_EQ(run_script("exit 0").exit_status, 0);
}

TEST(RunCaptured, PassesArgumentsUnchangedWithoutAShell) {
    auto result = run_captured({"printf", "[%s]", "a b", "$HOME", "*", "x;y", "'q'", ""}, 20s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "[a b][$HOME][*][x;y]['q'][]");
}

TEST(RunCaptured, StandardInputAndErrorAreTheNullDevice) {
    auto result = run_script("readlink /proc/$$/fd/0 /proc/$$/fd/2");
    EXPECT_EQ(result.output, "/dev/null\n/dev/null\n");
}

TEST(RunCaptured, KeepsOurOtherOpenFilesToItself) {
    const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(inheritable, 3);
    auto result = run_script("if [ -e /proc/$$/fd/" + std::to_string(inheritable) + " ]; then echo leaked; fi");
    ::close(inheritable);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "");
}

TEST(RunCaptured, ProgramEndedBySignalHasNoExitStatus) {
    auto result = run_script("kill -9 $$");
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, -1);
}

TEST(RunCaptured, KillsAndReapsAProgramPastItsLimit) {
    auto result = run_script("echo $$; exec sleep 60", 300ms);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_status, -1);
    ASSERT_FALSE(result.output.empty()) << "what it printed before the limit is kept";
    const pid_t pid = std::stoi(result.output);
    EXPECT_EQ(process_state(pid), std::nullopt) << "killed and reaped before returning";
}

TEST(RunCaptured, LimitAlsoEndsWhatTheProgramStarted) {
    // The shell ends at once, but its background child holds the output open until the limit.
    auto result = run_script("sleep 60 & echo $!", 300ms);
    EXPECT_TRUE(result.timed_out);
    ASSERT_FALSE(result.output.empty());
    // Its parent, the shell, is gone, so whether it is reaped is up to the system's init.
    EXPECT_TRUE(stops(std::stoi(result.output), false)) << "the background child still runs";
}

TEST(RunCaptured, ReadsOutputLargerThanThePipeBuffer) {
    auto result = run_script("head -c 1000000 /dev/zero");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(RunCaptured, StopsARunawayProgramAtTheOutputLimit) {
    auto result = run_captured({"yes"}, 60s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.output_overflow);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_LE(result.output.size(), pistavolo::captured_output_limit);
}

TEST(RunCaptured, ProgramsThatCannotStartAreReportedNotRun) {
    TempDir folder;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"pistavolo-no-such-program"},
        {"/nonexistent/program"},
        {folder.file("plain", "#!/bin/sh\necho ran\n", not_executable)},
        {folder.path().string()},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.empty() ? "(empty)" : argv.front());
        auto result = run_captured(argv, 5s);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, -1);
        EXPECT_EQ(result.output, "");
    }
}

class FindOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* path = std::getenv("PATH")) saved_ = path;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    std::optional<std::string> saved_;
    TempDir folder_;
};

TEST_F(FindOnPath, FindsExecutableFilesOnly) {
    const auto tool = folder_.file("tool", "", executable);
    folder_.file("data", "", not_executable);
    std::filesystem::create_directory(folder_.path() / "folder");
    ::setenv("PATH", ("/nonexistent::" + folder_.path().string()).c_str(), 1);

    EXPECT_EQ(find_on_path("tool"), tool);
    EXPECT_EQ(find_on_path("data"), std::nullopt);
    EXPECT_EQ(find_on_path("folder"), std::nullopt);
    EXPECT_EQ(find_on_path("missing"), std::nullopt);
    EXPECT_EQ(find_on_path(""), std::nullopt);
}

TEST_F(FindOnPath, NeverSearchesTheWorkingDirectory) {
    folder_.file("tool", "", executable);
    const auto working = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    ::setenv("PATH", ":", 1);
    const auto found = find_on_path("tool");
    std::filesystem::current_path(working);
    EXPECT_EQ(found, std::nullopt);
}

TEST_F(FindOnPath, NamesWithADirectoryAreTakenAsGiven) {
    const auto tool = folder_.file("tool", "", executable);
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(find_on_path(tool), tool);
    EXPECT_EQ(find_on_path("/nonexistent/tool"), std::nullopt);
}

TEST(StartDetached, RunsInItsOwnSessionWithoutOurFilesAndIsReaped) {
    TempDir folder;
    const auto fifo = (folder.path() / "report").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the program starts, and non-blocking, so that a program that never writes fails the
    // wait below instead of hanging the test.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string report =
        "printf '%s %s %s %s %s\\n' $$ \"$(cut -d' ' -f6 /proc/$$/stat)\" "
        "\"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > \"$1\"";
    ASSERT_TRUE(start_detached({"/bin/sh", "-c", report, "sh", fifo}));

    pollfd watch{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, 20000), 1) << "the detached program never reported";
    char buffer[512] = {};
    ASSERT_GT(::read(reader, buffer, sizeof buffer - 1), 0);
    ::close(reader);

    std::istringstream fields(buffer);
    pid_t pid = 0;
    pid_t session = 0;
    std::string input, output, error;
    fields >> pid >> session >> input >> output >> error;
    EXPECT_EQ(session, pid) << "leads a new session";
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(output, "/dev/null");
    EXPECT_EQ(error, "/dev/null");
    EXPECT_TRUE(stops(pid, true)) << "state " << process_state(pid).value_or('?');
}

TEST(StartDetached, ReportsProgramsThatCannotStart) {
    EXPECT_FALSE(start_detached({}));
    EXPECT_FALSE(start_detached({"pistavolo-no-such-program"}));
    EXPECT_FALSE(start_detached({"/nonexistent/program"}));
}

TEST(HeldProcess, LeadsItsOwnGroupWhichEndsWithTheHolder) {
    TempDir folder;
    const auto report = (folder.path() / "helper").string();
    // A helper that started a helper of its own: the end of the hold reaches both.
    auto held = HeldProcess::start({"/bin/sh", "-c", "sleep 60 & echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"; wait",
                                    "sh", report});
    ASSERT_TRUE(held);
    const pid_t pid = held->pid();
    EXPECT_EQ(::getpgid(pid), pid) << "leads a process group of its own";
    pid_t grandchild = 0;
    for (int attempt = 0; attempt < 2000 && grandchild == 0; ++attempt) {
        std::ifstream(report) >> grandchild;
        if (grandchild == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(grandchild, 0) << "the helper never reported";
    EXPECT_TRUE(held->running());

    held.reset();
    EXPECT_TRUE(stops(pid, true)) << "ended and reaped; state " << process_state(pid).value_or('?');
    EXPECT_TRUE(stops(grandchild, false)) << "its own helper ended too";
}

TEST(HeldProcess, ReportsAProgramThatEndedByItself) {
    auto held = HeldProcess::start({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(held);
    const pid_t pid = held->pid();
    for (int attempt = 0; attempt < 2000 && held->running(); ++attempt) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(held->running());
    EXPECT_TRUE(stops(pid, true)) << "reaped; state " << process_state(pid).value_or('?');
}

TEST(HeldProcess, ReportsProgramsThatCannotStart) {
    EXPECT_EQ(HeldProcess::start({}), nullptr);
    EXPECT_EQ(HeldProcess::start({"pistavolo-no-such-program"}), nullptr);
    EXPECT_EQ(HeldProcess::start({"/nonexistent/program"}), nullptr);
}

}  // namespace
