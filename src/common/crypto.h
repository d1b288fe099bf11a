#pragma once
// What tokens and digests need of the operating system: a secure random source, SHA-256, and wiping secrets
// from memory. One implementation file per platform: the kernel's (Linux) or libSystem's (macOS) random source
// with our own SHA-256, or CNG (Windows).
#include <array>
#include <cstddef>
#include <string_view>

namespace pistavolo {

// Fills `data` from the OS's cryptographically secure source; throws std::runtime_error when it fails.
void secure_random(unsigned char* data, std::size_t size);
std::array<unsigned char, 32> sha256(std::string_view data);
// Overwrites `data` with zeros in a way the compiler cannot drop as a dead store.
void wipe_secret(void* data, std::size_t size);

}  // namespace pistavolo
