// Linux and macOS tools write UTF-8: output that is not valid UTF-8 is unreadable as a whole.
#include "network/adapter_kinds.h"
#include "unit/network/fake_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace pistavolo::network;
using namespace pistavolo::testing;
using pistavolo::ProcessResult;

TEST(AdapterKinds, OutputThatIsNotUtf8GivesAnEmptyMap) {
    const std::pair<std::string, ProcessResult> failures[] = {
        {"invalid byte", success("@\xff")},
        {"overlong form", success("@\xc0\xae")},
        {"surrogate", success("@\xed\xa0\x80")},
        {"cut-off sequence", success("@\xc3")},
        {"above U+10FFFF", success("@\xf4\x90\x80\x80")},
    };
    expect_empty_maps(failures);
}

TEST(AdapterKinds, AcceptsOutputInUtf8) {
    FakeTool fake(success("Hardware Port: Wi-Fi\nDevice: en\xc3\xb1\xe2\x82\xac\xf0\x9f\x93\xb6\n"));
    EXPECT_EQ(adapter_kinds("Darwin", fake.runner()), (KindMap{{"en\xc3\xb1\xe2\x82\xac\xf0\x9f\x93\xb6", "wifi"}}));
}

// The real runner and the real nmcli lookup, with an nmcli of our own first on PATH.
class AdapterKindsOnThisLinux : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "pistavolo-kinds-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        ::setenv("PATH", (folder_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        std::filesystem::remove_all(folder_);
    }
    void install_nmcli(const std::string& script) {
        const auto path = folder_ / "nmcli";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path folder_;
    std::optional<std::string> saved_path_;
};

TEST_F(AdapterKindsOnThisLinux, ReadsTheToolsOutput) {
    // Answers only the exact argument list.
    install_nmcli(
        "[ \"$*\" = '-t --escape no -f DEVICE,TYPE,STATE,CONNECTION device status' ] || exit 2\n"
        "printf 'eth-venue:ethernet:connected:Venue\\nwlan-station:wifi:connected:Station\\n'\n");
    EXPECT_EQ(adapter_kinds(), (KindMap{{"eth-venue", "ethernet"}, {"wlan-station", "wifi"}}));
}

TEST_F(AdapterKindsOnThisLinux, AFailingToolGivesAnEmptyMap) {
    install_nmcli("echo 'eth0:ethernet:connected:x'\necho 'Error: NetworkManager is not running.' >&2\nexit 8\n");
    EXPECT_EQ(adapter_kinds(), KindMap{});
}

}  // namespace
