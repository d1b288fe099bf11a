// The head of a request to the reactivation server, which any local program can send.
#include "fuzz_check.h"

#include "desktop/reactivation.h"

using namespace pistavolo;

namespace {
constexpr std::string_view token = "Zm9vYmFyLXRva2VuLWZvci10aGUtZnV6ei10YXJnZXQ";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto head = fuzz::as_text(data, size);
    const int status = reactivation_status(head, token);
    FUZZ_REQUIRE(status == 204 || status == 403 || status == 501);
    // Only a POST to "/open" that carries the token is accepted.
    if (status == 204) {
        FUZZ_REQUIRE(head.starts_with("POST /open HTTP/"));
        FUZZ_REQUIRE(head.find("Bearer " + std::string(token)) != std::string_view::npos);
    }
    // Any method other than POST gets 501, before the target or the token are looked at.
    const bool post = head.starts_with("POST ") || head == "POST" || head.starts_with("POST\r\n");
    FUZZ_REQUIRE((status == 501) == !post);
    return 0;
}
