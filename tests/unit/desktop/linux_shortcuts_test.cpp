#include "desktop/linux_shortcuts.h"

#include "common/process.h"
#include "unit/desktop/temporary_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;
using testing::put;

TEST(Quote, EscapesTheFiveReservedCharactersAndEnclosesInDoubleQuotes) {
    const struct {
        std::string_view path;
        std::string_view quoted;
    } cases[] = {
        {"", R"("")"},
        {"/home/ana/Pistavolo-PC", R"("/home/ana/Pistavolo-PC")"},
        {"/home/ana/Mis descargas/it's ñandú/Pistavolo-PC", R"("/home/ana/Mis descargas/it's ñandú/Pistavolo-PC")"},
        {"/home/ana/100%/Pistavolo-PC", R"("/home/ana/100%%/Pistavolo-PC")"},
        {"%f%%", R"("%%f%%%%")"},
        {R"(/a"b)", R"("/a\"b")"},
        {"/a`b", R"("/a\`b")"},
        {"/a$HOME", R"("/a\$HOME")"},
        {R"(/a\b)", R"("/a\\b")"},
        // The backslashes added for the other characters are not doubled again.
        {R"(\")", R"("\\\"")"},
        {R"(\`\$)", R"("\\\`\\\$")"},
        {R"($"`\%)", R"("\$\"\`\\%%")"},
        {R"(\\)", R"("\\\\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.path), c.quoted) << c.path;
}

// A packaged build whose _internal/static holds what each case asks for.
class ReleaseIdentity : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    PackagedBuild build{home.root() / "build" / "Pistavolo-PC", home.root() / "build"};
    fs::path static_folder = build.source / "_internal" / "static";

    void SetUp() override {
        fs::create_directories(static_folder);
        put(build.executable, std::string("\x7f" "ELF\0program", 11));
    }

    // SHA-256 of `pieces` joined, by the system's sha256sum rather than by our own code.
    std::string sha256sum_of(const std::vector<std::string>& pieces) {
        const fs::path joined = home.root() / "joined";
        std::string bytes;
        for (const auto& piece : pieces) bytes += piece;
        put(joined, bytes);
        const ProcessResult result = run_captured({"sha256sum", joined.string()}, std::chrono::seconds(20));
        EXPECT_EQ(result.exit_status, 0);
        return result.output.substr(0, 64);
    }
};

TEST_F(ReleaseIdentity, DigestsTheExecutableThenEachStaticFileByNameInCodePointOrder) {
    // Code-point order: upper before lower case, a name before its extensions, U+FF61 before U+1F600.
    const std::vector<std::string> names = {"z", "b", "C", ".hidden", "app.js.map", "app.js", "\xF0\x9F\x98\x80",
                                            "\xEF\xBD\xA1", "é"};
    for (const auto& name : names) put(static_folder / name, "content of " + name + "\n");
    const std::vector<std::string> sorted = {".hidden", "C", "app.js", "app.js.map", "b", "z", "é",
                                             "\xEF\xBD\xA1", "\xF0\x9F\x98\x80"};
    std::vector<std::string> pieces = {testing::content_of(build.executable)};
    for (const auto& name : sorted) {
        pieces.push_back(name);
        pieces.push_back("content of " + name + "\n");
    }
    const std::string identity = release_identity(build);
    EXPECT_EQ(identity, sha256sum_of(pieces).substr(0, 16));
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
}

TEST_F(ReleaseIdentity, FollowsLinksToFilesAndSkipsEverythingElse) {
    put(static_folder / "index.html", "<!doctype html>");
    put(home.root() / "outside.css", "body{}");
    fs::create_symlink(home.root() / "outside.css", static_folder / "linked.css");
    fs::create_directory(static_folder / "folder");
    put(static_folder / "folder" / "inner.js", "skipped");
    fs::create_directory_symlink(static_folder / "folder", static_folder / "folder-link");
    fs::create_symlink(static_folder / "missing", static_folder / "dangling");
    put(build.source / "_internal" / "beside-static.txt", "skipped");
    put(build.source / "README", "skipped");
    EXPECT_EQ(release_identity(build),
              sha256sum_of({testing::content_of(build.executable), "index.html", "<!doctype html>", "linked.css",
                            "body{}"})
                  .substr(0, 16));
}

TEST_F(ReleaseIdentity, EmptyFilesAndAnEmptyFolderStillCount) {
    const std::string executable_only = release_identity(build);
    EXPECT_EQ(executable_only, sha256sum_of({testing::content_of(build.executable)}).substr(0, 16));
    put(static_folder / "empty", "");
    EXPECT_EQ(release_identity(build), sha256sum_of({testing::content_of(build.executable), "empty"}).substr(0, 16));
}

TEST_F(ReleaseIdentity, ChangesWithEveryByteOfTheExecutableAndOfTheStaticFiles) {
    put(static_folder / "app.js", "one");
    const std::string first = release_identity(build);
    EXPECT_EQ(release_identity(build), first);

    const std::vector<std::function<void()>> changes = {
        [&] { put(build.executable, "another program"); },
        [&] { put(static_folder / "app.js", "two"); },
        [&] { fs::rename(static_folder / "app.js", static_folder / "app2.js"); },
        [&] { put(static_folder / "new.css", ""); },
    };
    std::vector<std::string> seen = {first};
    for (const auto& change : changes) {
        change();
        const std::string identity = release_identity(build);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), identity), 0) << "repeated " << identity;
        seen.push_back(identity);
    }
}

TEST_F(ReleaseIdentity, FailsWhenTheStaticFolderOrTheExecutableIsMissing) {
    fs::remove_all(static_folder);
    EXPECT_THROW(release_identity(build), fs::filesystem_error);
    fs::create_directories(static_folder);
    fs::remove(build.executable);
    EXPECT_THROW(release_identity(build), fs::filesystem_error);
}

}  // namespace
}  // namespace pistavolo
