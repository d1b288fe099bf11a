// Windows: the system's Cryptography API: Next Generation (bcrypt.dll), so no crypto library ships beside us.
#include "common/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <stdexcept>

namespace pistavolo {

void secure_random(unsigned char* data, std::size_t size) {
    // The system-preferred generator needs no algorithm handle.
    while (size > 0) {
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("secure random source unavailable");
        }
        data += chunk;
        size -= chunk;
    }
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    std::array<unsigned char, 32> digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash object lives in memory that CNG allocates itself when none is given (Windows 7 and later).
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    while (done && left > 0) {
        const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        done = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        left -= chunk;
    }
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) throw std::runtime_error("SHA-256 failed");
    return digest;
}

void wipe_secret(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace pistavolo
