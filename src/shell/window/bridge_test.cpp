/*
 * Checks the bridge's text functions directly, without a window or a page. Messages are parsed
 * from literal JSON, replies are parsed back to compare their members, and the event script is
 * compared as a whole. The URL check is run over lists of accepted and refused addresses.
 */
#include "shell/window/bridge.hpp"

#include <gtest/gtest.h>

namespace velotrix::window {
namespace {

TEST(Bridge, ParsesPageMessages) {
    auto invoke = parse_page_message(R"({"kind":"invoke","name":"estimate_earnings","args":{"demand":2}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->kind, PageMessage::Kind::Invoke);
    EXPECT_EQ(invoke->name, "estimate_earnings");
    EXPECT_EQ(invoke->args["demand"], 2);

    auto shell = parse_page_message(R"({"kind":"shell","service":"deeplink.current"})");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->kind, PageMessage::Kind::Shell);
    // The message carries no args, so this is the default empty object.
    EXPECT_TRUE(shell->args.is_object());

    // In order: no JSON at all, JSON that is not an object, a missing name, an unknown kind, and a
    // name that is not a string.
    for (const char* bad :
         {"", "[]", R"({"kind":"invoke"})", R"({"kind":"x","name":"a"})", R"({"kind":"invoke","name":3})"})
        EXPECT_FALSE(parse_page_message(bad)) << bad;
}

TEST(Bridge, RepliesAndEventsAreValidJson) {
    auto ok = json::parse(reply_value({{"a", 1}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ((*ok)["value"]["a"], 1);
    auto failed = json::parse(reply_error("Command nope not found"));
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"], "Command nope not found");

    // A payload with quotes and script-closing text stays one string literal.
    std::string script = emit_script("deep-link", json::Json("velotrix://x?\"');</script>"));
    EXPECT_EQ(script, R"(window.__velotrixEmit && window.__velotrixEmit("deep-link", "velotrix://x?\"');</script>");)");
}

TEST(Bridge, OnlyBrowserSchemesAreOpened) {
    for (const char* yes : {"http://example.com", "https://a.b/c?d", "HTTPS://x", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(openable_url(yes)) << yes;
    // "https:" has an accepted scheme but fails for lack of "://" and anything behind it.
    for (const char* no :
         {"file:///etc/passwd", "javascript:alert(1)", "velotrix://x", "ftp://x", "https:", "nocolon", ""})
        EXPECT_FALSE(openable_url(no)) << no;
}

}  // namespace
}  // namespace velotrix::window
