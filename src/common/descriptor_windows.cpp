#include "common/descriptor.h"

#include <windows.h>

namespace pistavolo {

void keep_from_children(NativeHandle handle) {
    if (handle == 0 || handle == static_cast<NativeHandle>(-1)) return;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace pistavolo
