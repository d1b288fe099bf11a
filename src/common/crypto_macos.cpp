// macOS: libSystem's random source (arc4random_buf, fed by the kernel's generator; it cannot fail) and its
// wipe that the compiler may not drop (memset_s). SHA-256 is our own (sha256.cpp): no framework is needed.
// memset_s is declared only for those who ask for it, before any header brings in <string.h>.
#define __STDC_WANT_LIB_EXT1__ 1
#include "common/crypto.h"

#include <stdlib.h>
#include <string.h>

namespace pistavolo {

void secure_random(unsigned char* data, std::size_t size) { arc4random_buf(data, size); }

void wipe_secret(void* data, std::size_t size) { memset_s(data, size, 0, size); }

}  // namespace pistavolo
