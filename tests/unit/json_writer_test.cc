// The quick JSON writer against jsoncpp's compact writer (the reference,
// framework::to_compact_json) on a table of awkward values, and the UTF-8
// repair that both answers get on the way out.
#include <cstdint>
#include <limits>
#include <random>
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

// The reference for one string: jsoncpp's bytes, made valid UTF-8.
std::string reference_string(const std::string& bytes) {
    return framework::valid_utf8(framework::to_compact_json(text(bytes)));
}

// The pointer writer into room of exactly its bound, followed by guard bytes
// that it must leave alone.
std::string written(const std::string& bytes) {
    const std::size_t bound = framework::json::string_bound(bytes.size());
    const std::string guard(16, '\xAA');
    std::string room(bound, '\0');
    room += guard;
    const char* end = framework::json::write_string(room.data(), bytes);
    EXPECT_LE(end - room.data(), static_cast<std::ptrdiff_t>(bound));
    EXPECT_EQ(room.substr(bound), guard) << "written past its bound";
    return std::string(room.data(), static_cast<std::size_t>(end - room.data()));
}

struct Piece {
    const char* what;
    std::string bytes;
};

// Bytes that the writer takes apart from plain text.
const std::vector<Piece>& awkward_pieces() {
    static const std::vector<Piece> pieces = {
        {"quote", "\""},
        {"backslash", "\\"},
        {"NUL", std::string(1, '\0')},
        {"control 0x01", "\x01"},
        {"control 0x1f", "\x1f"},
        {"newline", "\n"},
        {"space, the first plain byte", " "},
        {"DEL, not escaped", "\x7f"},
        {"two bytes", "\xC3\xA9"},
        {"three bytes", "\xE3\x81\x82"},
        {"three bytes after E0", "\xE0\xA0\x80"},
        {"overlong after E0", "\xE0\x9F\xBF"},
        {"last before the surrogates", "\xED\x9F\xBF"},
        {"surrogate", "\xED\xA0\x80"},
        {"U+FFFF", "\xEF\xBF\xBF"},
        {"three bytes, the third not a continuation", "\xE3\x81\x41"},
        {"three bytes cut short", "\xE3\x81"},
        {"a run of three-byte characters", "\xE5\x8B\x98\xE5\xAE\x9A\xE7\xA7\x91\xE7\x9B\xAE"},
        {"four bytes", "\xF0\x9F\x98\x80"},
        {"four bytes cut short", "\xF0\x9F\x98"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation", "\x80"},
        {"FF", "\xFF"},
        {"lead before a quote", "\xE3\""},
    };
    return pieces;
}

// The writer takes text eight bytes at a time, the last few by a shorter
// load; each awkward piece at every position of texts up to four blocks long.
TEST(JsonWriter, WritesEveryPieceAtEveryPositionAroundItsBlocks) {
    const std::string plain = "a Z~/09{";
    for (const auto& piece : awkward_pieces()) {
        SCOPED_TRACE(piece.what);
        for (std::size_t size = 0; size <= 33; ++size) {
            for (std::size_t at = 0; at <= size; ++at) {
                std::string bytes;
                for (std::size_t i = 0; i < size; ++i) bytes += plain[i % plain.size()];
                bytes.insert(at, piece.bytes);
                SCOPED_TRACE(testing::Message() << "plain bytes " << size << ", piece at " << at);
                ASSERT_EQ(written(bytes), reference_string(bytes));
            }
        }
    }
}

// A text longer than a piece goes into a Room a piece at a time, each piece
// ending before a character: each awkward piece, and runs of continuation
// bytes, at every offset across the end of the first piece.
TEST(JsonWriter, WritesLongTextsIntoRoomAsTheReferenceDoes) {
    std::vector<Piece> pieces = awkward_pieces();
    pieces.push_back({"five lone continuations", std::string(5, '\x80')});
    pieces.push_back({"four bytes and three lone continuations", "\xF0\x9F\x98\x80\x80\x80\x80"});
    pieces.push_back({"two bytes cut short before a lead", "\xC3\xE3\x81\x82"});
    const std::size_t piece_size = framework::json::string_piece;
    for (const auto& awkward : pieces) {
        SCOPED_TRACE(awkward.what);
        for (std::size_t at = piece_size - 8; at <= piece_size + 1; ++at) {
            const std::string bytes = std::string(at, 'a') + awkward.bytes + std::string(piece_size + 3, 'b');
            std::string out = "[";
            {
                framework::json::Room room(out, 0);
                framework::json::append_string(room, bytes);
            }
            ASSERT_EQ(out, "[" + reference_string(bytes)) << "piece at " << at;
        }
    }
}

// Texts drawn at random from plain bytes, the bytes JSON escapes, characters
// of every length and bytes beyond ASCII in any order (a fixed seed).
TEST(JsonWriter, WritesRandomTextAsTheReferenceDoes) {
    const std::vector<std::string> draws = {
        "a", "Z", " ", "~", "\x7f", "\"", "\\", "\n", std::string(1, '\0'), "\x1f",
        "\xC3\xA9", "\xE3\x81\x82", "\xE5\xAE\x9A", "\xED\x9F\xBF", "\xF0\x9F\x98\x80",
    };
    std::mt19937 random(20250101);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        const std::size_t pieces = random() % 24;
        for (std::size_t i = 0; i < pieces; ++i) {
            if (random() % 4 == 0) {
                bytes += static_cast<char>(0x80 + random() % 0x80);
            } else {
                bytes += draws[random() % draws.size()];
            }
        }
        ASSERT_EQ(written(bytes), reference_string(bytes)) << testing::PrintToString(bytes);
    }
}

// Numbers of 32 bits, written two digits at a time below 10,000: every one
// up to 100,000, each side of every power of ten, and the limits.
TEST(JsonWriter, WritesTheDigitsOfEveryNumberOf32Bits) {
    std::vector<std::int64_t> values;
    for (std::int64_t value = 0; value <= 100000; ++value) values.push_back(value);
    for (std::int64_t power = 10; power <= 1000000000; power *= 10) {
        for (std::int64_t near : {power - 1, power, power + 1}) values.push_back(near);
    }
    values.push_back(std::numeric_limits<std::int32_t>::max());
    values.push_back(std::numeric_limits<std::uint32_t>::max());
    const std::string guard(8, '\xAA');
    for (const std::int64_t value : values) {
        std::string room(10, '\0');
        room += guard;
        const char* end = framework::json::write_uint32(room.data(), static_cast<std::uint32_t>(value));
        ASSERT_EQ(std::string(room.data(), static_cast<std::size_t>(end - room.data())), std::to_string(value));
        ASSERT_EQ(room.substr(10), guard);
        if (value > std::numeric_limits<std::int32_t>::max()) continue;
        for (const std::int64_t sign : {1, -1}) {
            room = std::string(11, '\0') + guard;
            end = framework::json::write_int32(room.data(), static_cast<std::int32_t>(sign * value));
            ASSERT_EQ(std::string(room.data(), static_cast<std::size_t>(end - room.data())), std::to_string(sign * value));
            ASSERT_EQ(room.substr(11), guard);
        }
    }
    std::string room(11, '\0');
    const char* end = framework::json::write_int32(room.data(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(std::string(room.data(), static_cast<std::size_t>(end - room.data())), "-2147483648");
}

}  // namespace
