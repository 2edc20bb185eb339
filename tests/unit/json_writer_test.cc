// The quick JSON writer against jsoncpp's compact writer (the reference,
// framework::to_compact_json) on a table of awkward values, and the UTF-8
// repair that both answers get on the way out.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/http.h"
#include "framework/json_writer.h"
#include "framework/utf8.h"

namespace {

// Writes value through the quick writer, members in the value's own order
// (the JSON library keeps them sorted).
void write(framework::json::Writer& writer, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue: writer.null(); break;
        case Json::intValue: writer.integer(value.asInt64()); break;
        case Json::uintValue: writer.uinteger(value.asUInt64()); break;
        case Json::booleanValue: writer.boolean(value.asBool()); break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            writer.string(std::string_view(begin, end - begin));
            break;
        }
        case Json::arrayValue:
            writer.begin_array();
            for (const auto& element : value) write(writer, element);
            writer.end_array();
            break;
        case Json::objectValue:
            writer.begin_object();
            for (const auto& name : value.getMemberNames()) {
                writer.key(name);
                write(writer, value[name]);
            }
            writer.end_object();
            break;
        default: FAIL() << "the quick writer takes no reals";
    }
}

std::string quick(const Json::Value& value) {
    std::string out;
    framework::json::Writer writer(out);
    write(writer, value);
    return out;
}

Json::Value text(const std::string& bytes) { return Json::Value(bytes); }

TEST(JsonWriter, WritesTheBytesOfTheJsonLibrarysCompactWriter) {
    Json::Value nested;
    nested["b"]["c"] = Json::Value(Json::arrayValue);
    nested["b"]["a"] = Json::Value(Json::objectValue);
    nested["a"].append(1);
    nested["a"].append(Json::Value(Json::arrayValue));
    nested["a"].append(Json::Value());
    nested["a"][3]["x"] = "y";
    nested["ab"] = true;
    nested["a_b"] = false;
    nested["B"] = -1;
    nested[""] = "";
    Json::Value keys;
    keys["キー"] = 1;
    keys["quote\"key"] = 2;
    keys["tab\tkey"] = 3;

    const std::vector<Json::Value> values = {
        Json::Value(),
        Json::Value(0),
        Json::Value(-1),
        Json::Value(4294967295u),
        Json::Value(std::numeric_limits<Json::Int64>::max()),
        Json::Value(std::numeric_limits<Json::Int64>::min()),
        Json::Value(std::numeric_limits<Json::UInt64>::max()),
        Json::Value(true),
        Json::Value(false),
        text(""),
        text("勘定科目 売上高 — ünïcödé 𝄞"),
        text("\"quoted\" and back\\slash/slash"),
        text(std::string("nul\0byte", 8)),
        text("\x01\x02\x08\x09\x0a\x0b\x0c\x0d\x1e\x1f\x20\x7f"),
        text("<b>&amp;</b> 'single'"),
        Json::Value(Json::arrayValue),
        Json::Value(Json::objectValue),
        nested,
        keys,
    };
    for (const auto& value : values) {
        SCOPED_TRACE(framework::to_compact_json(value));
        EXPECT_EQ(quick(value), framework::to_compact_json(value));
    }
}

// Each ill-formed sequence becomes one U+FFFD (its maximal subpart); what is
// well formed stays as it is, in the quick writer and in the reference alike.
TEST(JsonWriter, WritesIllFormedUtf8AsReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"two continuations", "\x80\xBF", r + r},
        {"lead at the end", "ab\xE3", "ab" + r},
        {"truncated three-byte", "\xE3\x81z", r + "z"},
        {"truncated four-byte", "\xF0\x9F\x98", r},
        {"overlong slash", "\xC0\xAF", r + r},
        {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"F5 lead", "\xF5\x80", r + r},
        {"FF byte", "x\xFFy", "x" + r + "y"},
        {"escape after a bad byte", "\xC3\"", r + "\\\""},
        {"well formed", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"U+FFFF and U+10FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value value;
        value["k"] = text(c.bytes);
        const std::string expected = "{\"k\":\"" + c.repaired + "\"}";
        EXPECT_EQ(quick(value), expected);
        EXPECT_EQ(framework::valid_utf8(framework::to_compact_json(value)), expected);
    }
}

}  // namespace
