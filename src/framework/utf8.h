// UTF-8 at the edges. On the way in, text that is not UTF-8 is not JSON; on
// the way out, what the service answers is valid UTF-8 even where the
// database holds bytes that are not (written by another program).
#pragma once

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
