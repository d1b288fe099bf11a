#pragma once
// Descriptors that programs started by this one must never inherit: a settings window or a browser left open
// would otherwise hold the bridge's listening port and its connections after the bridge has ended.
#include <cstdint>

namespace pistavolo {

#ifdef _WIN32
using NativeHandle = std::uintptr_t;  // SOCKET or HANDLE
#else
using NativeHandle = int;
#endif

// Close-on-exec on POSIX systems, not inheritable on Windows. Ignores a handle that is not open.
void keep_from_children(NativeHandle handle);

}  // namespace pistavolo
