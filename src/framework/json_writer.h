// JSON written straight into a text: the bytes of jsoncpp's compact writer
// (no indentation, emitUTF8) as framework::to_compact_json writes them, which
// the differential tests hold it to. What it assumes of its caller: members of
// an object come in the JSON library's key order (bytewise, the shorter of
// two equal prefixes first), since that writer sorts them; numbers are
// integers. Text is made valid UTF-8 on the way: every ill-formed sequence
// becomes U+FFFD.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace framework::json {

// Writing through a pointer, for callers that write many values: each write_
// function writes at out into room made beforehand (see Room) and returns
// the end of what it wrote, never past its bound.
inline constexpr std::size_t integer_bound = 20;  // "-9223372036854775808", or 2^64 - 1
// A string of size bytes: its quotes, six bytes for each byte at most
// ("\u001f"), and the eight that a block store may reach beyond its end.
constexpr std::size_t string_bound(std::size_t size) { return 6 * size + 10; }
// A longer text goes into a Room a piece of this size at a time (see
// append_string below): room made for its whole bound would be filled, and
// kept, far beyond what it writes.
inline constexpr std::size_t string_piece = 4096;

inline char* write_int(char* out, std::int64_t value) { return std::to_chars(out, out + integer_bound, value).ptr; }
inline char* write_uint(char* out, std::uint64_t value) { return std::to_chars(out, out + integer_bound, value).ptr; }
char* write_string(char* out, std::string_view text);

namespace detail {
inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}

// An unsigned of 32 bits (at most 10 digits): below 10,000, the usual ids,
// years, codes and amounts, two digits at a time without a call.
inline char* write_uint32(char* out, std::uint32_t value) {
    if (value >= 10000) return std::to_chars(out, out + 10, value).ptr;
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value >= 100) {
        const std::uint32_t high = value / 100;
        value %= 100;
        if (high < 10) {
            *out++ = static_cast<char>('0' + high);
        } else {
            std::memcpy(out, detail::digit_pairs + 2 * high, 2);
            out += 2;
        }
    }
    std::memcpy(out, detail::digit_pairs + 2 * value, 2);
    return out + 2;
}

// An int of 32 bits: at most 11 bytes.
inline char* write_int32(char* out, std::int32_t value) {
    if (value >= 0) return write_uint32(out, static_cast<std::uint32_t>(value));
    *out++ = '-';
    return write_uint32(out, 0u - static_cast<std::uint32_t>(value));
}

// Room for writing through a pointer at the end of out: make(size) returns
// where to write, with at least size bytes of room; done(end) takes what was
// written up to end. A string cannot grow unfilled before C++23, so room is
// made (and filled) a step at a time, not per value; what is left over is
// cut off when the Room ends, also when the caller throws halfway.
class Room {
public:
    // expected: the bytes the caller expects to write, reserved at once.
    Room(std::string& out, std::size_t expected);
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    char* make(std::size_t size) {
        if (!fits(size)) grow(size);
        return out_.data() + written_;
    }
    // Whether make(size) has the room already, made and filled.
    bool fits(std::size_t size) const { return out_.size() - written_ >= size; }
    void done(const char* end) { written_ = static_cast<std::size_t>(end - out_.data()); }

private:
    void grow(std::size_t size);

    std::string& out_;
    std::size_t written_;
    bool grown_ = false;  // past what the caller expected
};

// Appends a text of any size into room, string_piece bytes at a time.
void append_string(Room& room, std::string_view text);

// The primitives: each appends one value, or one key with its colon.
void append_null(std::string& out);
void append_bool(std::string& out, bool value);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
void append_string(std::string& out, std::string_view text);
void append_key(std::string& out, std::string_view key);  // "key":

// The JSON library's order of two member names.
constexpr bool key_less(std::string_view a, std::string_view b) { return a < b; }

// Nested values with their commas, for callers that build a document piece
// by piece.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void null() { value_start(); append_null(out_); }
    void boolean(bool value) { value_start(); append_bool(out_, value); }
    void integer(std::int64_t value) { value_start(); append_int(out_, value); }
    void uinteger(std::uint64_t value) { value_start(); append_uint(out_, value); }
    void string(std::string_view text) { value_start(); append_string(out_, text); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    void key(std::string_view name);
    void end_object() { close('}'); }

private:
    void value_start();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    std::vector<bool> first_;  // per open array or object: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace framework::json
