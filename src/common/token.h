#pragma once
// Secrets and digests: random tokens in base64url, constant-time comparison, SHA-256.
#include <cstddef>
#include <string>
#include <string_view>

namespace pistavolo {

// `bytes` bytes from the operating system's secure random source, as base64url without padding.
std::string random_token(std::size_t bytes = 32);
std::string base64url(std::string_view data);
std::string base64(std::string_view data);
// True when both texts are equal; the time taken does not depend on where they differ.
bool constant_time_equal(std::string_view presented, std::string_view expected);
// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace pistavolo
