#include "common/program_folder.h"

#include <stdexcept>
#include <system_error>

namespace pistavolo {

std::filesystem::path pages_folder() {
    const auto folder = program_folder();
    const auto packaged = folder / "_internal";
    std::error_code ignored;
    return std::filesystem::is_directory(packaged, ignored) ? packaged / "static" : folder / "static";
}

bool holds_pages(const std::filesystem::path& folder) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(folder / "index.html", ignored);
}

bool program_has_pages() {
    try {
        return holds_pages(pages_folder());
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace pistavolo
