#include "common/token.h"

#include "common/crypto.h"

#include <vector>

namespace pistavolo {

namespace {

std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string base64url(std::string_view data) {
    return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64(std::string_view data) {
    return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    secure_random(buffer.data(), buffer.size());
    std::string raw(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    wipe_secret(buffer.data(), buffer.size());
    std::string token = base64url(raw);
    wipe_secret(raw.data(), raw.size());
    return token;
}

bool constant_time_equal(std::string_view presented, std::string_view expected) {
    // Compare against the expected length always, so the time depends only on the secret's length.
    unsigned char differs = presented.size() != expected.size() ? 1 : 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        differs |= a ^ static_cast<unsigned char>(expected[i]);
    }
    return differs == 0;
}

std::string sha256_hex(std::string_view data) {
    const auto digest = sha256(data);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace pistavolo
