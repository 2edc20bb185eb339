#include "framework/json_writer.h"

#include <charconv>

#include "framework/utf8.h"

namespace framework::json {

namespace {

// What jsoncpp escapes: the quote, the backslash, and every byte below 0x20,
// five of them by their short names.
void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

}  // namespace

void append_null(std::string& out) { out += "null"; }

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_int(std::string& out, std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_uint(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;  // of the run not yet appended
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = utf8_sequence_length(text.substr(i));
            if (length != 0) {
                i += length;
                continue;
            }
            out.append(text.data() + start, i - start);
            out.append(replacement_character);
            i += utf8_invalid_length(text.substr(i));
            start = i;
            continue;
        }
        out.append(text.data() + start, i - start);
        append_escape(out, byte);
        start = ++i;
    }
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

void append_key(std::string& out, std::string_view key) {
    append_string(out, key);
    out += ':';
}

void Writer::value_start() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void Writer::open(char bracket) {
    value_start();
    out_ += bracket;
    first_.push_back(true);
}

void Writer::close(char bracket) {
    out_ += bracket;
    first_.pop_back();
}

void Writer::key(std::string_view name) {
    value_start();
    append_key(out_, name);
    after_key_ = true;
}

}  // namespace framework::json
