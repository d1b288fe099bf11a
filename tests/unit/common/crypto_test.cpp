// The platform's random source and digest, checked against known answers on each platform.
#include "common/crypto.h"
#include "common/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Crypto, Sha256KnownAnswers) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
        // Lengths at the edges of the padding: the length still fits in the last block, just not, one block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& [data, digest] : cases) EXPECT_EQ(pistavolo::sha256_hex(data), digest) << data.size();
}

TEST(Crypto, RandomTokensAreBase64urlAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = pistavolo::random_token();
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(pistavolo::random_token(24).size(), 32u);
    // Every byte value turns up in a large draw, so the source is not stuck on a few values.
    std::string bytes(64 * 1024, '\0');
    pistavolo::secure_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    std::set<unsigned char> values(bytes.begin(), bytes.end());
    EXPECT_EQ(values.size(), 256u);
}

TEST(Crypto, WipeSecretClearsEveryByte) {
    std::string secret = "operator:password";
    pistavolo::wipe_secret(secret.data(), secret.size());
    EXPECT_EQ(secret, std::string(17, '\0'));
}

}  // namespace
