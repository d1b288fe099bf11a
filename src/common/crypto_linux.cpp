// Linux: the kernel's random source (getrandom); SHA-256 is our own (sha256.cpp), so that the program maps no
// crypto library: OpenSSL's code and start-up alone kept 3.4 MiB of the bridge resident for two small needs.
#include "common/crypto.h"

#include <cerrno>
#include <stdexcept>
#include <string.h>
#include <sys/random.h>

namespace pistavolo {

void secure_random(unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(data, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("secure random source unavailable");
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

void wipe_secret(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace pistavolo
