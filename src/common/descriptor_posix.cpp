#include "common/descriptor.h"

#include <fcntl.h>

namespace pistavolo {

void keep_from_children(NativeHandle handle) {
    if (handle < 0) return;
    const int flags = ::fcntl(handle, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace pistavolo
