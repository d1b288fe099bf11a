// macOS: the loader's path of the executable, which may be relative or pass through links.
#include "common/program_folder.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pistavolo {

std::filesystem::path program_folder() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw std::runtime_error("cannot find the program's own folder");
    }
    std::error_code error;
    const auto program = std::filesystem::canonical(buffer.data(), error);
    if (error) throw std::runtime_error("cannot find the program's own folder");
    return program.parent_path();
}

}  // namespace pistavolo
