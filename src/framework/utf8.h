// UTF-8 at the edges. On the way in, text that is not UTF-8 is not JSON; on
// the way out, what the service answers is valid UTF-8 even where the
// database holds bytes that are not (written by another program).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace framework {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::string_view text);
// Every string and member name of value is UTF-8. The JSON reader turns an
// escaped lone surrogate ("\udc00") into bytes that are not.
bool strings_are_utf8(const Json::Value& value);

// Every \u escape in the strings of the JSON text json stands for a character:
// an escaped high surrogate is followed by an escaped low one, and no low
// surrogate stands alone. The JSON reader joins a high surrogate with any
// escape after it into a character nobody sent, and decodes a lone one into
// bytes that are not UTF-8. Comments are skipped: they may hold any text.
bool escapes_are_characters(std::string_view json);

namespace utf8_detail {

// The bounds of the second byte after a lead byte, and the length of the
// sequence it starts (Unicode's table of well-formed UTF-8); 0: no lead byte.
struct Lead {
    unsigned char low, high, length;
};

constexpr Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {0x80, 0xBF, 2};
    if (byte == 0xE0) return {0xA0, 0xBF, 3};
    if (byte == 0xED) return {0x80, 0x9F, 3};
    if (byte >= 0xE1 && byte <= 0xEF) return {0x80, 0xBF, 3};
    if (byte == 0xF0) return {0x90, 0xBF, 4};
    if (byte >= 0xF1 && byte <= 0xF3) return {0x80, 0xBF, 4};
    if (byte == 0xF4) return {0x80, 0x8F, 4};
    return {0, 0, 0};
}

}  // namespace utf8_detail

// The sequence at the start of size bytes (at least one): how many bytes
// belong to it, and whether they complete a well-formed sequence; if not,
// they are the maximal subpart of an ill-formed one, which one U+FFFD stands
// for. Inline, for the JSON writer's loop.
struct Utf8Sequence {
    std::size_t length;
    bool complete;
};

inline Utf8Sequence utf8_sequence(const char* text, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (bytes[0] < 0x80) return {1, true};
    const utf8_detail::Lead lead = utf8_detail::lead_of(bytes[0]);
    if (lead.length == 0) return {1, false};
    if (size < 2 || bytes[1] < lead.low || bytes[1] > lead.high) return {1, false};
    if (lead.length == 2) return {2, true};
    if (size < 3 || (bytes[2] & 0xC0) != 0x80) return {2, false};
    if (lead.length == 3) return {3, true};
    if (size < 4 || (bytes[3] & 0xC0) != 0x80) return {3, false};
    return {4, true};
}

// The length of the valid UTF-8 sequence at the start of text, or 0 when its
// first bytes are no such sequence; then invalid_length() tells how many
// bytes one replacement character stands for.
std::size_t utf8_sequence_length(std::string_view text);
// The bytes of the maximal subpart of an ill-formed sequence at the start of
// text (at least 1): each such subpart becomes one U+FFFD.
std::size_t utf8_invalid_length(std::string_view text);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Appends text with every ill-formed sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view text);
inline std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_valid_utf8(out, text);
    return out;
}

}  // namespace framework
