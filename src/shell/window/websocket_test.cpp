/*
 * Checks the opening handshake: the accept value, the key's length, header lookup and the request
 * heads that must be refused.
 */
#include "shell/window/websocket.hpp"

#include <gtest/gtest.h>

namespace velotrix::window::websocket {
namespace {

TEST(WebSocket, TheAcceptValueIsTheStandardOne) {
    // RFC 6455, section 1.3.
    EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(valid_key("dGhlIHNhbXBsZSBub25jZQ=="));
    // This is valid base64, so it is the decoded length that fails.
    EXPECT_FALSE(valid_key("dGhlIHNhbXBsZQ=="));  // 11 bytes
    EXPECT_FALSE(valid_key(""));
}

TEST(WebSocket, RequestHeadsParseStrictly) {
    auto good = parse_request("GET /s HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n\r\n");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->target, "/s");
    EXPECT_EQ(good->header("connection"), "keep-alive, Upgrade");
    EXPECT_TRUE(has_token(good->header("Connection"), "upgrade"));
    EXPECT_FALSE(has_token("keep-alive, upgraded", "upgrade"));
    // In order: no colon, a doubled space, no closing empty line, an empty name, a space in a
    // name, and bytes after the end.
    for (const char* bad :
         {"GET /s HTTP/1.1\r\nHost a\r\n\r\n", "GET /s  HTTP/1.1\r\n\r\n", "GET /s HTTP/1.1\r\n",
          "GET /s HTTP/1.1\r\n: x\r\n\r\n", "GET /s HTTP/1.1\r\nBad Name: x\r\n\r\n", "GET /s HTTP/1.1\r\n\r\nextra"})
        EXPECT_FALSE(parse_request(bad)) << bad;
}

}  // namespace
}  // namespace velotrix::window::websocket
