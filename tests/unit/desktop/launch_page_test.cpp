// The window opens the management page through the launch page: the opener, and whatever it starts, is given
// only the page's file name, never the address with the admin token, and the page is this user's alone.
#include "desktop/browser_opener.h"
#include "desktop/launch_page.h"
#include "desktop/private_directory.h"
#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;

const std::string token = "Tk3n_aZ-0123456789abcdefghijklmnopqrstuvwxy";
const std::string management_url = "http://127.0.0.1:8787/manage/" + token;

class LaunchPageTest : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    fs::path bin = home.root() / "bin";
    fs::path arguments = home.root() / "arguments";
    fs::path environment = home.root() / "environment";
    testing::ScopedEnvironment path{"PATH", bin.string()};

    // The system's opener as the window uses it, with an xdg-open that notes its arguments and environment.
    LaunchPageTest() {
        fs::create_directory(bin);
        testing::put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.string() +
                                           "'\n/usr/bin/env > '" + environment.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms(0755));
    }

    static unsigned mode_of(const fs::path& file) {
        struct stat status {};
        EXPECT_EQ(::lstat(file.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        return status.st_mode & 07777;
    }
};

TEST_F(LaunchPageTest, TheOpenerGetsOnlyThePrivatePagesNameAndThePageLeadsOn) {
    const fs::path directory = private_directory();
    const fs::path page = directory / launch_page_name;
    const BrowserOpener open = open_through_launch_page(directory, open_in_default_browser);
    ASSERT_TRUE(open(management_url));

    EXPECT_EQ(testing::content_of(arguments), page.string() + "\n");
    EXPECT_EQ(testing::content_of(arguments).find(token), std::string::npos);
    ASSERT_FALSE(testing::content_of(environment).empty());
    EXPECT_EQ(testing::content_of(environment).find(token), std::string::npos);

    EXPECT_EQ(mode_of(page), 0600u);
    const std::string text = testing::content_of(page);
    EXPECT_EQ(text, launch_page_text(management_url));
    EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0; url=" + management_url + "\">"), std::string::npos);
    EXPECT_NE(text.find("<a href=\"" + management_url + "\">Abrir Pistavolo PC</a>"), std::string::npos);
}

// A page left by an earlier opening, or by a killed program, is written over with this user's permissions;
// a link in its place is never written through.
TEST_F(LaunchPageTest, AnEarlierPageIsReplacedAndALinkRefused) {
    const fs::path directory = private_directory();
    const fs::path page = directory / launch_page_name;
    testing::put(page, "an older page, longer than the new one would be, from a program that was killed " +
                           std::string(4096, '.'));
    fs::permissions(page, fs::perms(0644));
    ASSERT_TRUE(open_through_launch_page(directory, open_in_default_browser)(management_url));
    EXPECT_EQ(mode_of(page), 0600u);
    EXPECT_EQ(testing::content_of(page), launch_page_text(management_url));

    remove_launch_page(directory);
    EXPECT_FALSE(fs::exists(page));
    remove_launch_page(directory);  // already gone: nothing to do

    const fs::path outside = home.root() / "outside";
    testing::put(outside, "keep me");
    fs::create_symlink(outside, page);
    fs::remove(arguments);
    EXPECT_THROW(open_through_launch_page(directory, open_in_default_browser)(management_url), OperatingSystemError);
    EXPECT_EQ(testing::content_of(outside), "keep me");
    EXPECT_FALSE(fs::exists(arguments)) << "nothing opened";
}

TEST(LaunchPageText, TheAddressCannotLeaveItsAttributes) {
    const std::string text = launch_page_text("http://127.0.0.1:1/manage/a\"b'c<d>e&f");
    const std::string escaped = "http://127.0.0.1:1/manage/a&quot;b&#39;c&lt;d&gt;e&amp;f";
    EXPECT_NE(text.find("content=\"0; url=" + escaped + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("href=\"" + escaped + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find("a\"b"), std::string::npos) << text;
}

}  // namespace
}  // namespace pistavolo
