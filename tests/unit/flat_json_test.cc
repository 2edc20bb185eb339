// The quick reading of JSON bodies against the JSON library's reader with the
// service's settings (the reference): on a table of awkward texts, on the
// fuzz seeds of request bodies and on generated objects, whatever the quick
// path takes it reads into exactly the reference's value, with the same
// types, members, offsets and no comments; and it takes the bodies the
// service's writes send.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/http.h"
#include "support/json_difference.h"

namespace {

using support::json_difference;
using support::reference_read;

// Checks one text; returns whether the quick path took it.
bool check(const std::string& text) {
    Json::Value quick;
    if (!framework::detail::read_flat_object(text, quick)) {
        EXPECT_TRUE(quick.isNull()) << "left a value behind: " << text;
        return false;
    }
    Json::Value reference;
    EXPECT_TRUE(reference_read(text, reference)) << "taken, but the reader refuses: " << text;
    EXPECT_EQ(json_difference(quick, reference), "") << text;
    EXPECT_EQ(quick.toStyledString(), reference.toStyledString()) << text;
    return true;
}

TEST(FlatJson, ReadsWhatTheJsonLibraryReadsOrLeavesItToIt) {
    struct Case {
        const char* text;
        bool quick;
    } cases[] = {
        {R"({"id":0,"year":2026,"code":100000001,"name":"write 1-1","category":1,"color":"#a0b1c2"})", true},
        {" \t\r\n{ \"a\" : 1 , \"b\" :\"x\" }\n ", true},
        {R"({})", true},
        {R"({ })", true},
        {R"({"t":true,"f":false,"n":null,"e":"","z":-0,"neg":-12,"lead":007})", true},
        {R"({"max":999999999999999999,"min":-999999999999999999})", true},
        {R"({"dup":1,"dup":"second","dup":null})", true},
        {R"({"":1,"a b":2,"ü":"ünïcödé","tab":"a	b"})", true},
        {R"({"ctl":"a)" "\x01" R"(b"})", true},
        {R"({"nineteen":1234567890123456789})", false},
        {R"({"big":18446744073709551615})", false},
        {R"({"real":1.5})", false},
        {R"({"exp":1e3})", false},
        {R"({"exp":1E3})", false},
        {R"({"minus":-})", false},
        {R"({"minus":-x})", false},
        {R"({"escaped":"a\"b"})", false},
        {R"({"unicode":"\u00e9"})", false},
        {R"({"key\n":1})", false},
        {R"({"trailing":1,})", false},
        {R"({"nested":{"a":1}})", false},
        {R"({"array":[1,2]})", false},
        {"{\"a\":1 /* comment */}", false},
        {"{\"a\":1} // after", false},
        {R"({"a":1} trailing)", false},
        {R"({"a":1}{"b":2})", false},
        {R"({"a":tru})", false},
        {R"({"a":truex})", false},
        {R"({"a":nul})", false},
        {R"({"a" 1})", false},
        {R"({"a":1 "b":2})", false},
        {R"({"a":1)", false},
        {R"({"a":"unclosed})", false},
        {R"({'a':1})", false},
        {R"({a:1})", false},
        {R"([1,2,3])", false},
        {R"("text")", false},
        {R"(12)", false},
        {"", false},
        {"   ", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check(c.text), c.quick);
    }
}

TEST(FlatJson, AgreesWithTheJsonLibraryOnTheFuzzSeedsAndOnGeneratedObjects) {
    const auto seeds = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "json_body";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        SCOPED_TRACE(entry.path().filename().string());
        check(text.str());
        ++files;
    }
    EXPECT_GT(files, 10);

    // Objects of the pieces the quick path reads, put together at random,
    // now and then broken at a random byte.
    std::mt19937 random(20241213);
    const std::vector<std::string> keys = {"\"id\"", "\"name\"", "\"\"", "\"a\"", "\"id\"", "\"x y\""};
    const std::vector<std::string> values = {"0",    "-0",    "42",     "-7",         "000",   "999999999999999999",
                                             "true", "false", "null",   "\"\"",       "\"v\"", "\"é\"",
                                             "1.0",  "1e2",   "\"a\\\"\"", "{}",       "[]",    "-"};
    const std::vector<std::string> spaces = {"", " ", "\n", "\t ", "\r\n"};
    int taken = 0;
    for (int i = 0; i < 3000; ++i) {
        auto pick = [&](const auto& from) { return from[random() % from.size()]; };
        std::string text = pick(spaces) + "{";
        const int members = static_cast<int>(random() % 5);
        for (int m = 0; m < members; ++m) {
            if (m > 0) text += pick(spaces) + ",";
            text += pick(spaces) + pick(keys) + pick(spaces) + ":" + pick(spaces) + pick(values) + pick(spaces);
        }
        text += "}" + pick(spaces);
        if (random() % 8 == 0) text.erase(random() % text.size(), 1);
        taken += check(text) ? 1 : 0;
    }
    EXPECT_GT(taken, 300);
}

}  // namespace
