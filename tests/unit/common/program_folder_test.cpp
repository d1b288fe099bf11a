// Whether a folder holds the pages: what both programs check at start, so that an executable started without
// its package refuses instead of answering 404 for its own page.
#include "common/program_folder.h"
#include "common/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace pistavolo {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, APagesFolderCountsOnlyWithItsPageInIt) {
    const fs::path root = fs::temp_directory_path() / ("pistavolo-pages-" + random_token());
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> make;
        bool holds;
    };
    const Case cases[] = {
        {"no folder at all", [](const fs::path&) {}, false},
        {"an empty folder", [](const fs::path& folder) { fs::create_directories(folder); }, false},
        {"other files only",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             std::ofstream(folder / "app.js") << "";
         },
         false},
        {"index.html that is a folder", [](const fs::path& folder) { fs::create_directories(folder / "index.html"); },
         false},
        {"the page",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             std::ofstream(folder / "index.html") << "<!doctype html>";
         },
         true},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path folder = root / std::to_string(++number) / "static";
        c.make(folder);
        EXPECT_EQ(holds_pages(folder), c.holds) << c.why;
    }
    fs::remove_all(root);
}

TEST(ProgramFolder, ThisTestProgramsBuildFolderHoldsThePages) {
    // The test programs lie beside static/ in the build folder, as the programs do.
    EXPECT_TRUE(program_has_pages()) << pages_folder();
}

TEST(ProgramFolder, TheTextsSayToExtractTheWholePackage) {
    const MissingPagesText text = missing_pages_text();
    EXPECT_NE(std::string(text.spanish).find("Extrae todo"), std::string::npos) << text.spanish;
    EXPECT_NE(std::string(text.english).find("Extract the whole"), std::string::npos) << text.english;
}

}  // namespace
}  // namespace pistavolo
