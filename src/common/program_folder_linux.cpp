// Linux: the kernel's link to the running executable.
#include "common/program_folder.h"

#include <stdexcept>

namespace pistavolo {

std::filesystem::path program_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute()) throw std::runtime_error("cannot find the program's own folder");
    return program.parent_path();
}

}  // namespace pistavolo
