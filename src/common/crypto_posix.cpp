// macOS: OpenSSL's random source and digest.
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <stdexcept>

namespace pistavolo {

void secure_random(unsigned char* data, std::size_t size) {
    if (size > INT_MAX || RAND_bytes(data, static_cast<int>(size)) != 1) {
        throw std::runtime_error("secure random source unavailable");
    }
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

void wipe_secret(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace pistavolo
