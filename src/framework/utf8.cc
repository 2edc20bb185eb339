#include "framework/utf8.h"

#include <vector>

namespace framework {

namespace {

// The bounds of the second byte after each lead byte, and the length of the
// sequence it starts (Unicode's table of well-formed UTF-8); 0: no lead byte.
struct Lead {
    unsigned char low, high, length;
};

Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {0x80, 0xBF, 2};
    if (byte == 0xE0) return {0xA0, 0xBF, 3};
    if (byte == 0xED) return {0x80, 0x9F, 3};
    if (byte >= 0xE1 && byte <= 0xEF) return {0x80, 0xBF, 3};
    if (byte == 0xF0) return {0x90, 0xBF, 4};
    if (byte >= 0xF1 && byte <= 0xF3) return {0x80, 0xBF, 4};
    if (byte == 0xF4) return {0x80, 0x8F, 4};
    return {0, 0, 0};
}

// How many bytes from the start of text belong to the sequence its first
// byte begins, and whether they complete it.
std::size_t scan(std::string_view text, bool& complete) {
    const auto first = static_cast<unsigned char>(text[0]);
    complete = false;
    if (first < 0x80) {
        complete = true;
        return 1;
    }
    const Lead lead = lead_of(first);
    if (lead.length == 0) return 1;
    std::size_t taken = 1;
    for (; taken < lead.length && taken < text.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(text[taken]);
        const unsigned char low = taken == 1 ? lead.low : 0x80;
        const unsigned char high = taken == 1 ? lead.high : 0xBF;
        if (byte < low || byte > high) return taken;
    }
    complete = taken == lead.length;
    return taken;
}

// The UTF-16 code unit of the four hex digits at json[at], or -1.
long code_unit(std::string_view json, std::size_t at) {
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
            i += 6;
            if (is_low_surrogate(unit)) return std::string_view::npos;
            if (is_high_surrogate(unit)) {
                if (json.substr(i, 2) != "\\u" || !is_low_surrogate(code_unit(json, i + 2))) {
                    return std::string_view::npos;
                }
                i += 6;
            }
        } else {
            i += 2;
        }
    }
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
    bool complete = false;
    const std::size_t length = scan(text, complete);
    return complete ? length : 0;
}

std::size_t utf8_invalid_length(std::string_view text) {
    if (text.empty()) return 0;
    bool complete = false;
    return scan(text, complete);
}

void append_valid_utf8(std::string& out, std::string_view text) {
    std::size_t start = 0;  // of the valid run not yet appended
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        bool complete = false;
        const std::size_t length = scan(text.substr(i), complete);
        if (complete) {
            i += length;
            continue;
        }
        out.append(text.data() + start, i - start);
        out.append(replacement_character);
        i += length;
        start = i;
    }
    out.append(text.data() + start, text.size() - start);
}

}  // namespace framework
