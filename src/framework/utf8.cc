#include "framework/utf8.h"

#include <vector>

namespace framework {

namespace {

// The UTF-16 code unit of the four hex digits at json[at], or -1.
long code_unit(std::string_view json, std::size_t at) {
    // The first test keeps the unsigned subtraction from wrapping; -1 falls in neither surrogate
    // range.
    if (at > json.size() || json.size() - at < 4) return -1;
    long unit = 0;
    for (const char c : json.substr(at, 4)) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        // For example, "D83D" gives ((13*16+8)*16+3)*16+13 = 0xD83D.
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the string whose opening quote is at json[open] ends (past its
// closing quote), or npos when one of its escapes is no character.
std::size_t string_end(std::string_view json, std::size_t open) {
    std::size_t i = open + 1;
    while (i < json.size()) {
        if (json[i] == '"') return i + 1;
        if (json[i] != '\\') {
            ++i;
            continue;
        }
        if (i + 1 < json.size() && json[i + 1] == 'u') {
            const long unit = code_unit(json, i + 2);
            // This skips the backslash, the u and four digits, and may step past the end; the loop
            // then stops and the function returns json.size().
            i += 6;
            // A high surrogate's partner is consumed with it below, so a low surrogate reached
            // here stands alone.
            if (is_low_surrogate(unit)) return std::string_view::npos;
            if (is_high_surrogate(unit)) {
                // substr clamps at the end, so a pair cut short by the end of text compares
                // unequal and is refused.
                if (json.substr(i, 2) != "\\u" || !is_low_surrogate(code_unit(json, i + 2))) {
                    return std::string_view::npos;
                }
                i += 6;
            }
        } else {
            // Every other escape is two bytes, so an escaped quote never ends the string.
            i += 2;
        }
    }
    // An unterminated string runs to the end of the text; the parser reports that error, not this
    // check.
    return json.size();
}

}  // namespace

bool escapes_are_characters(std::string_view json) {
    std::size_t i = 0;
    while (i < json.size()) {
        const auto next = json.substr(i, 2);
        if (json[i] == '"') {
            i = string_end(json, i);
            if (i == std::string_view::npos) return false;
        } else if (next == "/*") {
            i = json.find("*/", i + 2);
            // An unclosed block comment takes the rest of the text, so no escapes remain to check.
            if (i == std::string_view::npos) return true;
            i += 2;
        } else if (next == "//") {
            // The reader ends a line comment at either line break.
            i = json.find_first_of("\r\n", i + 2);
            if (i == std::string_view::npos) return true;
        } else {
            ++i;
        }
    }
    return true;
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

bool strings_are_utf8(const Json::Value& root) {
    // An explicit stack instead of recursion, so deep nesting does not deepen the call stack.
    std::vector<const Json::Value*> pending{&root};
    while (!pending.empty()) {
        const Json::Value& value = *pending.back();
        pending.pop_back();
        if (value.isString()) {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end) && !is_utf8(std::string_view(begin, end - begin))) return false;
        } else if (value.isObject()) {
            for (auto member = value.begin(); member != value.end(); ++member) {
                const char* name_end = nullptr;
                const char* name = member.memberName(&name_end);
                // Names are checked here because only member values go onto the stack.
                if (!is_utf8(std::string_view(name, name_end - name))) return false;
                pending.push_back(&*member);
            }
        } else if (value.isArray()) {
            for (const auto& element : value) pending.push_back(&element);
        }
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const Utf8Sequence sequence = utf8_sequence(text.data(), text.size());
    // A sequence that is not complete yields 0, which makes is_utf8 return false.
    return sequence.complete ? sequence.length : 0;
}

std::size_t utf8_invalid_length(std::string_view text) {
    if (text.empty()) return 0;
    return utf8_sequence(text.data(), text.size()).length;
}

void append_valid_utf8(std::string& out, std::string_view text) {
    std::size_t start = 0;  // of the valid run not yet appended
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes extend the current valid run without a call to utf8_sequence.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence(text.data() + i, text.size() - i);
        if (sequence.complete) {
            i += sequence.length;
            continue;
        }
        // The valid run before the bad bytes is flushed first. For example, "a\xC3(": 0xC3 needs a
        // second byte from 0x80 to 0xBF, and '(' is 0x28, so the result is {1,false}; "a" and
        // U+FFFD are appended, and '(' starts the next run.
        out.append(text.data() + start, i - start);
        out.append(replacement_character);
        i += sequence.length;
        start = i;
    }
    // This appends the final valid run, or all of text when nothing was replaced.
    out.append(text.data() + start, text.size() - start);
}

}  // namespace framework
