#include "server/station_client.h"

#include <gtest/gtest.h>

namespace {

// The examples of RFC 7617, the second with a non-ASCII password sent as UTF-8.
TEST(BasicAuthorization, EncodesUserColonPassword) {
    EXPECT_EQ(pistavolo::basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(pistavolo::basic_authorization("test", "123\xc2\xa3"), "Basic dGVzdDoxMjPCow==");
    // A colon in the password stays part of the password.
    EXPECT_EQ(pistavolo::basic_authorization("a", "b:c"), "Basic YTpiOmM=");
}

}  // namespace
