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

MissingPagesText missing_pages_text() {
    return {"Faltan las páginas de Pistavolo PC junto al programa. Extrae todo el archivo descargado en una "
            "carpeta y abre Pistavolo-PC desde ella, sin separarlo de la carpeta _internal.",
            "The pages are missing beside the program. Extract the whole downloaded archive into a folder and run"
            " the program from there, beside its _internal (or static) folder."};
}

}  // namespace pistavolo
