// The system's opener, not a stand-in: with openers that find no browser, or none at all, the answer says so,
// and nothing that holds the page's address (the admin token) reaches any output, even from a chatty opener.
#include "desktop/browser_opener.h"
#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace pistavolo {
namespace {

using namespace std::chrono_literals;

// Everything this process writes on its standard output and error while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::filesystem::path& file) : file_(file) {
        std::fflush(nullptr);
        const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(sink, STDOUT_FILENO);
        ::dup2(sink, STDERR_FILENO);
        ::close(sink);
    }
    ~CapturedOutput() { restore(); }
    std::string text() {
        restore();
        return testing::content_of(file_);
    }

private:
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::filesystem::path file_;
    int saved_out_ = -1, saved_err_ = -1;
};

TEST(BrowserOpener, AnswersWhetherABrowserStartedAndNoOutputHoldsTheAddress) {
    testing::TemporaryHome home;
    const auto bin = home.root() / "bin";
    const auto record = home.root() / "record";
    std::filesystem::create_directory(bin);
    testing::ScopedEnvironment path("PATH", bin.string());
    const std::string chatty_failure = "#!/bin/sh\necho \"$#:$1\" >> '" + record.string() +
                                       "'\necho \"xdg-open: no method available for opening '$1'\"\n"
                                       "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    const struct {
        const char* why;
        std::string xdg_open;  // empty: none installed
        std::string gio;
        bool opened;
    } cases[] = {
        {"no opener at all", "", "", false},
        {"an opener that finds no browser", chatty_failure, "", false},
        {"an opener that finds one", "#!/bin/sh\necho \"$#:$1\" >> '" + record.string() + "'\necho \"$1\"\n", "",
         true},
        {"gio when xdg-open is missing", "",
         "#!/bin/sh\necho \"$#:$1:$2\" >> '" + record.string() + "'\necho \"$2\" >&2\n", true},
    };
    const std::string page = "http://127.0.0.1:8787/manage/" + std::string(43, 'T');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(record);
        for (const auto& [name, text] : {std::pair{"xdg-open", c.xdg_open}, std::pair{"gio", c.gio}}) {
            std::filesystem::remove(bin / name);
            if (text.empty()) continue;
            testing::put(bin / name, text);
            std::filesystem::permissions(bin / name, std::filesystem::perms(0755));
        }
        bool opened = false;
        std::string output;
        {
            CapturedOutput captured(home.root() / "output");
            opened = open_in_default_browser(page);
            // The opener has ended (or been given up on) when the answer is in; its echo may trail a little.
            std::this_thread::sleep_for(100ms);
            output = captured.text();
        }
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(output.find("/manage/"), std::string::npos) << output;
        if (!c.xdg_open.empty()) EXPECT_EQ(testing::content_of(record), "1:" + page + "\n");
        if (!c.gio.empty()) EXPECT_EQ(testing::content_of(record), "2:open:" + page + "\n");
    }
}

}  // namespace
}  // namespace pistavolo
