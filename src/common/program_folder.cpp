#include "common/program_folder.h"

#include <system_error>

namespace pistavolo {

std::filesystem::path pages_folder() {
    const auto folder = program_folder();
    const auto packaged = folder / "_internal";
    std::error_code ignored;
    return std::filesystem::is_directory(packaged, ignored) ? packaged / "static" : folder / "static";
}

}  // namespace pistavolo
