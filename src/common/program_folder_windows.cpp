// Windows: the module file name of the executable, in UTF-16 so that any folder name works.
#include "common/program_folder.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace pistavolo {

std::filesystem::path program_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) throw std::runtime_error("cannot find the program's own folder");
        // A full buffer means the name may have been cut short.
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        if (name.size() >= 32768) throw std::runtime_error("cannot find the program's own folder");
        name.resize(name.size() * 2);
    }
    return std::filesystem::path(name).parent_path();
}

MissingPagesText missing_pages_text() {
    return {"Extrae todo el ZIP antes de abrir Pistavolo PC: pulsa con el botón derecho en el archivo ZIP, elige "
            "«Extraer todo» y abre Pistavolo-PC.exe en la carpeta extraída. Abierto desde dentro del ZIP, el "
            "programa no encuentra sus páginas.",
            "Extract the whole ZIP first: right-click the ZIP file, choose \"Extract All\" and run "
            "pistavolo-bridge.exe from the extracted folder. Started from inside the ZIP, or copied out alone, it "
            "cannot find its pages (the _internal folder beside it)."};
}

}  // namespace pistavolo
