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

MissingPagesText missing_pages_text() {
    return {"Faltan las páginas de Pistavolo PC junto al programa. Extrae todo el archivo descargado en una "
            "carpeta y abre Pistavolo-PC desde ella, sin separarlo de la carpeta _internal.",
            "The pages are missing beside the program. Extract the whole downloaded archive into a folder and run"
            " the program from there, beside its _internal (or static) folder."};
}

}  // namespace pistavolo
