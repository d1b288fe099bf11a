#include "common/descriptor_limit.h"

#include <algorithm>
#include <sys/resource.h>

namespace pistavolo {

namespace {

// macOS refuses a soft limit above OPEN_MAX (10240) even when the hard limit is "unlimited".
constexpr rlim_t open_max_on_macos = 10240;

}  // namespace

std::optional<std::size_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        for (rlim_t wanted : {limit.rlim_max, std::min(limit.rlim_max, open_max_on_macos)}) {
            if (wanted <= limit.rlim_cur) continue;
            rlimit raised{wanted, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
        }
    }
    return descriptor_limit();
}

}  // namespace pistavolo
