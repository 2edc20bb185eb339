// A request's JSON body is taken only when it is UTF-8 through and through:
// its bytes, and every string and member name once its escapes are decoded,
// each escape standing for a character that was sent.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/http.h"

namespace {

// A body counts as taken when json() yields a value; the Content-Type header is added so that the
// body is read as JSON at all.
bool taken(const std::string& body) {
    framework::Request request;
    request.add_header("Content-Type", "application/json");
    request.set_body(body);
    return request.json() != nullptr;
}

TEST(JsonBody, IsTakenOnlyWhenItsStringsAreUtf8) {
    const struct {
        const char* name;
        std::string text;  // put inside a string value and a member name
        bool taken;
    } cases[] = {
        {"ASCII", "cash", true},
        {"empty", "", true},
        {"two bytes, lowest", "\xC2\x80", true},
        {"two bytes, highest", "\xDF\xBF", true},
        {"three bytes, lowest", "\xE0\xA0\x80", true},
        {"Japanese", "売上", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"first after the surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"four bytes, lowest", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"escaped surrogate pair", "\\ud83d\\ude00", true},
        {"escaped NUL", "\\u0000", true},
        {"escaped backslash before u", "\\\\udc00", true},
        {"byte FF", "\xFF", false},
        {"byte FE", "a\xFE", false},
        {"lone continuation byte", "\x80", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"encoded high surrogate", "\xED\xA0\x80", false},
        {"encoded low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"two-byte form cut short", "\xC3", false},
        {"three-byte form cut short", "\xE3\x81", false},
        {"four-byte form cut short", "\xF0\x9F\x98", false},
        {"lead byte without its continuation", "\xE3\x41\x41", false},
        {"escaped lone low surrogate", "\\udc00", false},
        {"escaped lone low surrogate after text", "ok\\udfff", false},
        {"escaped high surrogate, then a character", "\\uD888\\u1234", false},
        {"two escaped high surrogates", "\\uD800\\uD800\\n", false},
        {"escaped high surrogate, then a character below them", "\\ud83d\\u0041", false},
        {"escaped high surrogate, then U+FFFF", "\\udbff\\uffff", false},
        {"escaped low surrogate, then high", "\\ude00\\ud83d", false},
        {"escaped pair, last character", "\\udbff\\udfff", true},
        {"escaped pair, mixed case", "\\uD834\\uDd1e", true},
        {"escaped backslash, then a character", "\\\\uD888\\u1234", true},
    };
    // Each text is tried as a string value, as a member name and deep inside arrays and objects,
    // so the UTF-8 and surrogate checks must reach strings at any depth.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taken("{\"name\":\"" + c.text + "\"}"), c.taken) << "as a value";
        EXPECT_EQ(taken("{\"" + c.text + "\":1}"), c.taken) << "as a member name";
        EXPECT_EQ(taken("[1,[{\"a\":[\"" + c.text + "\"]}]]"), c.taken) << "nested";
    }
}

// Comments may hold valid UTF-8, but an invalid byte anywhere refuses the body, even inside a
// comment or after the root value that the reader ignores.
TEST(JsonBody, BytesThatAreNotUtf8OutsideStringsAreNotJsonEither) {
    EXPECT_TRUE(taken("/* \xE2\x9C\x93 */ {\"a\":1}"));
    EXPECT_FALSE(taken("/* \xFF */ {\"a\":1}"));
    EXPECT_FALSE(taken("{\"a\":1}\xFF"));
}

// Escapes are read only inside strings: comments may hold any text, and the
// reader ignores what follows the root value.
TEST(JsonBody, SurrogateEscapesAreCheckedInsideStringsOnly) {
    // The CR case shows that a carriage return ends a line comment, so the next string is read and
    // its bad pair refuses the body; a quote inside a block comment must not open a string.
    // Escapes after the root are ignored, unlike invalid bytes there, and one or two byte order
    // marks do not skip the check.
    const struct {
        const char* name;
        std::string body;
        bool taken;
    } cases[] = {
        {"in a block comment", "/* \"\\uD888\\u1234\" */ {\"a\":\"\\ud83d\\ude00\"}", true},
        {"in a line comment", "// \"\\uD888\\u1234\"\n{\"a\":1}", true},
        {"after a line comment ended by CR", "{\"a\":1 // \"\r,\"b\":\"\\uD888\\u1234\"}", false},
        {"after a comment holding a quote", "{\"a\":1, /* \" */ \"b\":\"\\uD888\\u1234\"}", false},
        {"pair after a comment holding a quote", "{\"a\": /* \" */ \"\\uD83D\\uDE00\"}", true},
        {"after the root value", "{\"a\":1} \"\\uD888\\u1234\"", true},
        {"after a byte order mark", "\xEF\xBB\xBF{\"a\":\"\\uD888\\u1234\"}", false},
        {"lone surrogate after two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":\"x\\uDC00\"}", false},
        {"pair after a byte order mark", "\xEF\xBB\xBF{\"a\":\"\\uD83D\\uDE00\"}", true},
        {"string root", "\"\\uD888\\u1234\"", false},
        {"in the last member's name", "{\"a\":1,\"\\uD800\\uD800\":2}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taken(c.body), c.taken);
    }
}

// Raw UTF-8 bytes pass through unchanged and each escape becomes its character's UTF-8 bytes in
// order; the surrogate pair becomes a single four-byte character.
TEST(JsonBody, DecodedStringsKeepTheirBytes) {
    framework::Request request;
    request.add_header("Content-Type", "application/json");
    request.set_body("{\"name\":\"\xE5\xA3\xB2\\u4e0a\\ud83d\\ude00\"}");
    ASSERT_NE(request.json(), nullptr);
    EXPECT_EQ((*request.json())["name"].asString(), "\xE5\xA3\xB2\xE4\xB8\x8A\xF0\x9F\x98\x80");
}

}  // namespace
