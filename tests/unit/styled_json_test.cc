// The styled text that every logged write carries: the quick path against
// the JSON library's own (Json::Value::toStyledString, the reference) on a
// table of awkward values, and the values the quick path must take.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/http.h"

namespace {

// As the service reads a body: comments kept.
Json::Value parsed(const std::string& text) {
    // A parse failure is reported along with the text and the reader's errors, and the case still
    // runs with whatever value the reader left.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
    return value;
}

Json::Value object_of(const char* key, Json::Value member) {
    Json::Value value(Json::objectValue);
    value[key] = std::move(member);
    return value;
}

// Every ASCII byte, NUL and DEL included, once in a text and once in a key.
Json::Value every_ascii_byte() {
    // Building the Value from a begin/end pair keeps the leading NUL, which a plain C-string
    // constructor would stop at. The std::string key keeps it in the key as well.
    std::string all;
    for (int byte = 0; byte < 0x80; ++byte) all += static_cast<char>(byte);
    Json::Value value(Json::objectValue);
    value["text"] = Json::Value(all.data(), all.data() + all.size());
    value[all] = "key";
    return value;
}

struct Case {
    const char* name;
    Json::Value value;
    bool quick;  // the quick path must take it
};

std::vector<Case> cases() {
    // The numbers cover both 64-bit signed limits, the unsigned 64-bit maximum, and 2^31, which
    // fits an unsigned int but not an int.
    Json::Value numbers(Json::objectValue);
    numbers["zero"] = 0;
    numbers["negative"] = -1;
    numbers["int64 min"] = Json::Value(std::numeric_limits<Json::Int64>::min());
    numbers["int64 max"] = Json::Value(std::numeric_limits<Json::Int64>::max());
    numbers["uint64 max"] = Json::Value(std::numeric_limits<Json::UInt64>::max());
    numbers["uint 2^31"] = Json::Value(2147483648u);
    Json::Value scalars(Json::objectValue);
    scalars["null"] = Json::Value();
    scalars["true"] = true;
    scalars["false"] = false;
    scalars["empty"] = "";
    // Key order is the library's: shorter prefixes first, bytes compared unsigned.
    Json::Value keys(Json::objectValue);
    // Keys go in out of order, so the written order is the object's own.
    for (const char* key : {"b", "a", "aa", "A", "", "ab", "a b", "~", "_"}) keys[key] = key;
    return {
        {"an account item as sent",
         parsed(R"({"id":0,"year":2026,"code":100000001,"name":"write 1-1","category":1,"color":"#a0b1c2"})"), true},
        {"extra members of every scalar kind", parsed(R"({"id":1,"note":null,"on":true,"off":false,"n":-7})"), true},
        {"integers at their limits", numbers, true},
        {"null, booleans, empty text", scalars, true},
        {"keys in the library's order", keys, true},
        {"escapes", parsed(R"({"q\"k":"a\"b\\c/d\b\f\n\r\t","ctl":"\u0000\u0001\u001f\u007f"})"), true},
        {"every ASCII byte", every_ascii_byte(), true},
        {"empty object", Json::Value(Json::objectValue), true},
        {"text beyond ASCII", parsed(R"({"name":"資本金","emoji":"\ud83d\ude00"})"), false},
        {"key beyond ASCII", object_of("é", 1), false},
        {"reals", parsed(R"({"half":0.5,"big":1e300,"minus zero":-0.0,"whole":2.0})"), false},
        {"nested", parsed(R"({"a":[1,2,{"b":[]}],"o":{"p":{}},"e":[]})"), false},
        {"long array", parsed(R"({"a":[1111111111,2222222222,3333333333,4444444444,5555555555,6666666666,7777777777]})"),
         false},
        {"comment before a member", parsed("{\n// why\n\"a\": 1}"), false},
        {"comment after a member", parsed("{\"a\": 1 /* after */, \"b\": 2}"), false},
        {"comment after the value", parsed("{\"a\": 1}\n// trailing"), false},
        {"array root", parsed("[1,\"two\",null]"), false},
        {"text root", Json::Value("plain"), false},
        {"number root", Json::Value(5), false},
        {"null root", Json::Value(), false},
    };
}

// to_styled_json must match the reference on every case, whether or not it takes the quick path.
// styled_flat_object reports whether it took the value. Its text is compared only when it did,
// because what it leaves in the string after refusing is not checked.
TEST(StyledJson, WritesTheBytesOfTheJsonLibrarysStyledWriter) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string reference = c.value.toStyledString();
        EXPECT_EQ(framework::to_styled_json(c.value), reference);
        std::string quick;
        const bool taken = framework::detail::styled_flat_object(c.value, quick);
        EXPECT_EQ(taken, c.quick);
        if (taken) EXPECT_EQ(quick, reference);
    }
}

}  // namespace
