#include "desktop/private_directory.h"

#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryHome;

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

mode_t mode_of(const fs::path& path) {
    return status_of(path).st_mode & 07777;
}

using testing::content_of;

void put(const fs::path& path, std::string_view text, fs::perms permissions) {
    testing::put(path, text);
    fs::permissions(path, permissions);
}

std::string failure_of(void (*action)()) {
    try {
        action();
    } catch (const OperatingSystemError& error) {
        return error.what();
    }
    return "no failure";
}

class PrivateDirectory : public ::testing::Test {
protected:
    TemporaryHome home;
};

TEST_F(PrivateDirectory, IsMadeUnderTheRuntimeFolderOwnerOnly) {
    const fs::path directory = private_directory();
    EXPECT_EQ(directory, home.private_directory());
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(mode_of(directory), 0700);
    EXPECT_EQ(status_of(directory).st_uid, ::geteuid());
    // A second start accepts what the first made.
    EXPECT_EQ(private_directory(), directory);
}

TEST_F(PrivateDirectory, FallsBackToTheStateFolderInHomeWithItsParents) {
    for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional<std::string>("")}) {
        home.set_runtime_variable(runtime);
        const fs::path expected = home.home() / ".local" / "state" / "PistavoloPC";
        EXPECT_EQ(private_directory(), expected);
        EXPECT_EQ(mode_of(expected), 0700);
    }
}

TEST_F(PrivateDirectory, TightensAnExistingOpenDirectory) {
    fs::create_directory(home.private_directory());
    fs::permissions(home.private_directory(), fs::perms(0755));
    private_directory();
    EXPECT_EQ(mode_of(home.private_directory()), 0700);
}

TEST_F(PrivateDirectory, RefusesASymbolicLinkInItsPlace) {
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directory_symlink(elsewhere, home.private_directory());
    EXPECT_EQ(failure_of([] { private_directory(); }), "Unsafe runtime directory");
    EXPECT_EQ(mode_of(elsewhere), 0755) << "the link's target must be left alone";

    fs::remove(home.private_directory());
    fs::create_directory_symlink(home.root() / "missing", home.private_directory());
    EXPECT_EQ(failure_of([] { private_directory(); }), "Unsafe runtime directory");
    EXPECT_FALSE(fs::exists(home.root() / "missing"));
}

TEST_F(PrivateDirectory, RefusesADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
    fs::create_directory(home.private_directory());
    ASSERT_EQ(::chown(home.private_directory().c_str(), 4242, 4242), 0);
    fs::permissions(home.private_directory(), fs::perms(0755));
    EXPECT_EQ(failure_of([] { private_directory(); }), "Runtime directory belongs to another user");
    EXPECT_EQ(mode_of(home.private_directory()), 0755);
}

TEST_F(PrivateDirectory, ReportsWhatCannotBeCreated) {
    put(home.private_directory(), "", fs::perms(0600));
    EXPECT_NE(failure_of([] { private_directory(); }), "no failure") << "a file in the directory's place";

    put(home.root() / "plain-file", "", fs::perms(0600));
    home.set_runtime_variable((home.root() / "plain-file" / "below").string());
    EXPECT_NE(failure_of([] { private_directory(); }), "no failure") << "a parent that cannot be made";
}

class PrivateFiles : public ::testing::Test {
protected:
    TemporaryHome home;
    fs::path directory = private_directory();
    fs::path lock_file = directory / "instance.lock";
    fs::path state_file = directory / "instance.json";
    fs::path outside = home.root() / "outside";
};

TEST_F(PrivateFiles, LockIsHeldUntilItsHandleCloses) {
    auto first = InstanceLock::take(lock_file);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mode_of(lock_file), 0600);
    EXPECT_EQ(fs::file_size(lock_file), 0u);
    EXPECT_EQ(InstanceLock::take(lock_file), nullptr) << "a second handle must not get the lock";
    first.reset();
    EXPECT_NE(InstanceLock::take(lock_file), nullptr);
}

TEST_F(PrivateFiles, LockFileIsNeverOpenedThroughALink) {
    fs::create_symlink(outside, lock_file);
    EXPECT_THROW(InstanceLock::take(lock_file), OperatingSystemError);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(PrivateFiles, WritesOwnerOnlyAndReplacesTheWholeContent) {
    write_private_file(state_file, "first, and longer");
    EXPECT_EQ(content_of(state_file), "first, and longer");
    EXPECT_EQ(mode_of(state_file), 0600);

    fs::permissions(state_file, fs::perms(0644));
    write_private_file(state_file, "second");
    EXPECT_EQ(content_of(state_file), "second");
    EXPECT_EQ(mode_of(state_file), 0600);
}

TEST_F(PrivateFiles, NeverWritesThroughALinkOrIntoAFifo) {
    put(outside, "keep me", fs::perms(0644));
    fs::create_symlink(outside, state_file);
    EXPECT_THROW(write_private_file(state_file, "x"), OperatingSystemError);
    EXPECT_EQ(content_of(outside), "keep me");
    EXPECT_EQ(mode_of(outside), 0644);

    fs::remove(state_file);
    ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0);
    EXPECT_THROW(write_private_file(state_file, "x"), OperatingSystemError) << "must fail, not block";
}

}  // namespace
}  // namespace pistavolo
