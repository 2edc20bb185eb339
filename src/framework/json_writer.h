// JSON written straight into a text: the bytes of jsoncpp's compact writer
// (no indentation, emitUTF8) as framework::to_compact_json writes them, which
// the differential tests hold it to. What it assumes of its caller: members of
// an object come in the JSON library's key order (bytewise, the shorter of
// two equal prefixes first), since that writer sorts them; numbers are
// integers. Text is made valid UTF-8 on the way: every ill-formed sequence
// becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework::json {

// The primitives: each appends one value, or one key with its colon.
void append_null(std::string& out);
void append_bool(std::string& out, bool value);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
void append_string(std::string& out, std::string_view text);
void append_key(std::string& out, std::string_view key);  // "key":

// The JSON library's order of two member names.
inline bool key_less(std::string_view a, std::string_view b) { return a < b; }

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
