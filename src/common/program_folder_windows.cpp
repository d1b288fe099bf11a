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

}  // namespace pistavolo
