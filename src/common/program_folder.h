#pragma once
// Where this program's executable lies, so that files shipped beside it are found whatever the working
// directory is. One implementation file per platform.
#include <filesystem>

namespace pistavolo {

// The absolute folder of the running executable. Throws std::runtime_error when the OS cannot tell.
std::filesystem::path program_folder();

}  // namespace pistavolo

namespace pistavolo {

// The pages shipped with the program: `_internal/static` beside the executable in the packaged build,
// `static` beside it otherwise. Throws std::runtime_error when the OS cannot tell where the program is.
std::filesystem::path pages_folder();

// True when `folder` holds the page both programs serve first. A program started without its pages (an
// executable copied out of its package, or double-clicked inside the ZIP, which Windows extracts alone to a
// temporary folder) would answer 404 for its own page; both programs refuse to start instead.
bool holds_pages(const std::filesystem::path& folder);
// holds_pages(pages_folder()); false too when the OS cannot tell where the program is.
bool program_has_pages();

// What to tell a user whose program runs without its pages: how to unpack the package on this system.
// One implementation file per platform.
struct MissingPagesText {
    const char* spanish;  // the desktop program's error box
    const char* english;  // the standalone bridge's error stream
};
MissingPagesText missing_pages_text();

}  // namespace pistavolo
