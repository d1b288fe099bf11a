#include "common/descriptor_limit.h"

namespace pistavolo {

// Winsock sockets are handles without a per-process count like RLIMIT_NOFILE: nothing to raise.
std::optional<std::size_t> descriptor_limit() { return std::nullopt; }

std::optional<std::size_t> raise_descriptor_limit() { return std::nullopt; }

}  // namespace pistavolo
