#include "framework/json_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "framework/memory_return.h"
#include "framework/utf8.h"

namespace framework::json {

namespace {

// Eight bytes of text as one number, the first byte lowest, so that the
// lowest marked byte of a test below is the first in the text.
std::uint64_t ordered(std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

std::uint64_t load(const char* in) {
    std::uint64_t word;
    std::memcpy(&word, in, sizeof word);
    return ordered(word);
}

template <class Unit>
std::uint64_t load_unit(const char* in) {
    Unit unit;
    std::memcpy(&unit, in, sizeof unit);
    if constexpr (std::endian::native == std::endian::big) {
        return ordered(static_cast<std::uint64_t>(unit) << (64 - 8 * sizeof unit));
    }
    return unit;
}

// The last size (1 to 7) bytes of a text, in the low bytes, from two loads
// that overlap: never a byte beyond the text's end.
std::uint64_t load_short(const char* in, std::size_t size) {
    if (size >= 4) return load_unit<std::uint32_t>(in) | load_unit<std::uint32_t>(in + size - 4) << 8 * (size - 4);
    if (size >= 2) return load_unit<std::uint16_t>(in) | load_unit<std::uint16_t>(in + size - 2) << 8 * (size - 2);
    return static_cast<unsigned char>(*in);
}

void store(char* out, std::uint64_t word) {
    word = ordered(word);
    std::memcpy(out, &word, sizeof word);
}

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

// The high bit of every byte that is not copied as it is: below 0x20 (the
// subtraction wraps), the quote and the backslash (their xor is 0, which
// wraps), 0x80 and above (set already; each subtraction may mark those too).
// A borrow may also mark bytes after a marked one, never one before it, so
// the lowest mark is exact.
std::uint64_t marks(std::uint64_t word) {
    return ((word - ones * 0x20) | ((word ^ (ones * '"')) - ones) | ((word ^ (ones * '\\')) - ones) | word) & highs;
}

// What jsoncpp escapes: the quote, the backslash, and every byte below 0x20,
// five of them by their short names.
char* write_escape(char* out, unsigned char byte) {
    char name = 0;
    switch (byte) {
        case '"': name = '"'; break;
        case '\\': name = '\\'; break;
        case '\b': name = 'b'; break;
        case '\f': name = 'f'; break;
        case '\n': name = 'n'; break;
        case '\r': name = 'r'; break;
        case '\t': name = 't'; break;
        default: break;
    }
    out[0] = '\\';
    if (name != 0) {
        out[1] = name;
        return out + 2;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::memcpy(out + 1, "u00", 3);
    out[4] = hex[byte >> 4];
    out[5] = hex[byte & 0xF];
    return out + 6;
}

}  // namespace

void append_null(std::string& out) { out += "null"; }

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_int(std::string& out, std::int64_t value) {
    char digits[integer_bound];
    out.append(digits, write_int(digits, value));
}

void append_uint(std::string& out, std::uint64_t value) {
    char digits[integer_bound];
    out.append(digits, write_uint(digits, value));
}

// Eight bytes at a time: each block is stored whole before it is tested (the
// bound leaves room for it), and only from its first marked byte on is the
// text taken byte by byte, up to the end of that character.
char* write_string(char* out, std::string_view text) {
    const char* in = text.data();
    const char* const end = in + text.size();
    *out++ = '"';
    while (in != end) {
        const auto left = static_cast<std::size_t>(end - in);
        const std::size_t size = std::min<std::size_t>(left, 8);
        const std::uint64_t word = size == 8 ? load(in) : load_short(in, size);
        store(out, word);
        std::uint64_t marked = marks(word);
        if (size < 8) marked &= (std::uint64_t{1} << 8 * size) - 1;
        if (marked == 0) {
            in += size;
            out += size;
            continue;
        }
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(marked)) / 8;
        in += plain;
        out += plain;
        const auto byte = static_cast<unsigned char>(*in);
        if (byte < 0x80) {
            out = write_escape(out, byte);
            ++in;
            continue;
        }
        // Beyond ASCII, character by character while they last.
        do {
            if (end - in >= 4) {
                // Most Japanese text: three bytes from U+1000 to U+FFFF (lead
                // E1 to EF), not a surrogate (ED), tested in one word.
                const std::uint64_t four = load_unit<std::uint32_t>(in);
                if ((four & 0xC0C0F0) == 0x8080E0 && (four & 0x0F) != 0 && (four & 0xFF) != 0xED) {
                    std::memcpy(out, in, 4);  // the fourth byte is written over next
                    in += 3;
                    out += 3;
                    continue;
                }
            }
            const Utf8Sequence sequence = utf8_sequence(in, static_cast<std::size_t>(end - in));
            if (sequence.complete) {
                for (std::size_t i = 0; i < sequence.length; ++i) out[i] = in[i];
                out += sequence.length;
            } else {
                std::memcpy(out, replacement_character.data(), replacement_character.size());
                out += replacement_character.size();
            }
            in += sequence.length;
        } while (in != end && static_cast<unsigned char>(*in) >= 0x80);
    }
    *out++ = '"';
    return out;
}

namespace {

// The end of the next piece of a text longer than one: before a byte that
// no sequence goes on into (one below 0x80 or a lead byte), so that the
// pieces hold the characters, and the ill-formed sequences, of the whole.
// A sequence is four bytes at most: after four continuation bytes, the next
// one is a sequence of its own.
std::size_t piece_end(std::string_view text) {
    if (text.size() <= string_piece) return text.size();
    for (std::size_t end = string_piece; end + 4 > string_piece; --end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) return end;
    }
    return string_piece;
}

}  // namespace

// Each piece goes through write_string as it stands, quotes and all: its
// opening quote over the last byte of the piece before, put back after, and
// its closing quote where the next piece begins.
void append_string(Room& room, std::string_view text) {
    std::size_t size = piece_end(text);
    char* end = write_string(room.make(string_bound(size)), text.substr(0, size));
    text.remove_prefix(size);
    while (!text.empty()) {
        room.done(end - 1);
        size = piece_end(text);
        char* const at = room.make(string_bound(size)) - 1;
        const char last = *at;
        end = write_string(at, text.substr(0, size));
        *at = last;
        text.remove_prefix(size);
    }
    room.done(end);
}

void append_string(std::string& out, std::string_view text) {
    const std::size_t size = out.size();
    out.resize(size + string_bound(text.size()));
    out.resize(static_cast<std::size_t>(write_string(out.data() + size, text) - out.data()));
}

Room::Room(std::string& out, std::size_t expected) : out_(out), written_(out.size()) {
    out_.reserve(written_ + expected);
}

// A text is kept whole while a slow reader takes it: what growing reserved
// past what was written is given back when it comes to more than a quarter
// of it. Room the caller expected is kept, never copied for.
Room::~Room() {
    out_.resize(written_);
    if (grown_) framework::detail::give_back_unused(out_);
}

void Room::grow(std::size_t size) {
    const std::size_t needed = written_ + size;
    if (needed > out_.capacity()) {
        // Half as much again, where the string itself would double: the
        // expected size was close.
        std::string larger;
        larger.reserve(needed + needed / 2);
        larger.append(out_, 0, written_);
        out_.swap(larger);
        grown_ = true;
    }
    // Filled in small steps, so that what is filled is still in the
    // first-level cache when it is written over.
    constexpr std::size_t step = 2048;
    out_.resize(std::min(out_.capacity(), std::max(needed, written_ + step)));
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
