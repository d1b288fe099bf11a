#pragma once
// How many descriptors this process may hold open. Every connection a venue device opens costs one, so the
// program asks for all the system allows before it listens, and its HTTP front sizes its bounds from the result.
#include <cstddef>
#include <optional>

namespace pistavolo {

// Raises the soft limit on open descriptors as far as the hard limit (or the most the system takes below it).
// Returns the limit then in force; nothing where the system sets no such limit per process (Windows sockets).
std::optional<std::size_t> raise_descriptor_limit();
// The limit in force now, as above.
std::optional<std::size_t> descriptor_limit();

}  // namespace pistavolo
