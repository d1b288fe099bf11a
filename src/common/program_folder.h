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

}  // namespace pistavolo
