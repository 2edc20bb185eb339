// Texts that are JSON or not, as the relay and batchlink test them: the whole
// text counts, so what follows a NUL or a byte that is not UTF-8 would be
// passed on with the rest.
#pragma once

#include <cstdio>
#include <string>

namespace support {

struct JsonText {
    std::string text;
    bool readable;
};

inline const JsonText json_texts[] = {
    {"{}", true},
    {"// a comment\n{\"a\": 1}", true},
    {"/* a comment */ []", true},
    {"12", true},
    {"{\"a\":1} not json", true},  // the reader ignores what follows the value
    {"{\"a\":\"\xE5\xA3\xB2\"}", true},
    {"{\"a\":\"\\u0000\"}", true},
    {"/* \xE2\x9C\x93 */ {}", true},
    {"", false},
    {"{", false},
    {"{\"a\": }", false},
    {std::string(100000, '['), false},  // the parser throws on this depth
    {std::string("{}\0not json", 11), false},
    {std::string("5\0junk", 6), false},
    {std::string("{\"a\":1}\0", 8), false},
    {std::string("{\"a\":1}\0\xFF\xFE", 10), false},
    {std::string("{\"a\":\"x\0y\"}", 11), false},
    {std::string("\0{}", 3), false},
    {"{\"a\":1}\xFF", false},
    {"{\"a\":1} \xC0\xAF", false},
    {"/* \xFF */ {}", false},
    {"{\"a\":\"\xED\xA0\x80\"}", false},
    {"{\"a\":\"\\udc00\"}", false},
};

// The first bytes of text, those outside printable ASCII as \xHH.
inline std::string shown(const std::string& text) {
    std::string out;
    for (const unsigned char c : text.substr(0, 24)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace support
