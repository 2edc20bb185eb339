// The quick way from listing rows to the JSON answer: each row's cells are
// converted to the payload's field types exactly as vek::utils::set_tuple
// converts them (same order, same exceptions), and the image is written
// straight into the text, with no Json::Value in between. The reference it
// stands for is the payload's json of every row set into a JSON array and
// written by framework::to_compact_json; a differential test holds the two
// together.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/db.h"
#include "framework/json_writer.h"

namespace vek::format::json_rows {

// A text field between its conversion and its writing: the cell's integer
// or a view of its stored text (its conversion cannot fail).
struct Text {
    explicit Text(const framework::db::CellRef& cell) : is_integer(cell.is_integer()) {
        if (is_integer) {
            integer = cell.integer();
        } else {
            stored = cell.stored_text();
        }
    }
    bool is_integer;
    std::int64_t integer = 0;
    std::string_view stored;
};

// What a field holds between its conversion and its writing: a text as
// above, a number converted.
template <class T>
using Held = std::conditional_t<std::is_same_v<T, std::string>, Text, T>;

template <class T>
Held<T> hold(const framework::db::RowRef& row, std::size_t column) {
    auto cell = row.cell(column);  // beyond the last column throws, as set_tuple's subscript does
    if constexpr (std::is_same_v<T, std::string>) {
        return Text(cell);
    } else {
        return cell.template as<T>();
    }
}

// The most bytes each value writes; a text's come with its row (text_bound).
static_assert(sizeof(unsigned) == 4 && sizeof(int) == 4, "numbers of 32 bits");
template <class T>
constexpr std::size_t value_bound() {
    if constexpr (std::is_same_v<T, unsigned>) {
        return 10;
    } else if constexpr (std::is_same_v<T, unsigned short>) {
        return 5;
    } else if constexpr (std::is_same_v<T, int>) {
        return 11;
    } else if constexpr (std::is_same_v<T, bool>) {
        return 5;
    } else {
        static_assert(std::is_same_v<T, std::string>, "a field type without a bound");
        return 0;
    }
}

inline std::size_t text_bound(const Text& text) {
    return text.is_integer ? framework::json::integer_bound + 2 : framework::json::string_bound(text.stored.size());
}
template <class T>
std::size_t text_bound(const T&) {
    return 0;
}

// The payload's image writes an unsigned short as an int: the same digits.
inline char* write(char* out, unsigned value) { return framework::json::write_uint32(out, value); }
inline char* write(char* out, unsigned short value) { return framework::json::write_uint32(out, value); }
inline char* write(char* out, int value) { return framework::json::write_int32(out, value); }
inline char* write(char* out, bool value) {
    std::memcpy(out, value ? "true" : "false", value ? 4 : 5);
    return out + (value ? 4 : 5);
}
inline char* write(char* out, const Text& text) {
    if (!text.is_integer) return framework::json::write_string(out, text.stored);
    *out++ = '"';
    out = framework::json::write_int(out, text.integer);
    *out++ = '"';
    return out;
}

template <class Payload>
inline constexpr std::size_t field_count = std::tuple_size_v<typename Payload::Tuple>;

template <class Payload, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
    return {std::string_view(std::get<I>(Payload::fields).key)...};
}

template <class Payload>
inline constexpr auto keys = keys_of<Payload>(std::make_index_sequence<field_count<Payload>>{});

// The columns in the order the JSON library writes their members.
template <class Payload>
inline constexpr auto member_order = [] {
    std::array<std::size_t, field_count<Payload>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
        return framework::json::key_less(keys<Payload>[a], keys<Payload>[b]);
    });
    return order;
}();

// Keys are names that JSON takes as they are, so that they can be written
// here at compile time.
constexpr bool plain_key(std::string_view key) {
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// What comes before the member at position K of the object: the brace or
// the comma, and its "key":.
template <class Payload, std::size_t K>
inline constexpr auto member_prefix = [] {
    constexpr std::string_view key = keys<Payload>[member_order<Payload>[K]];
    static_assert(plain_key(key), "a key that JSON escapes");
    std::array<char, key.size() + 4> prefix{};
    prefix[0] = K == 0 ? '{' : ',';
    prefix[1] = '"';
    std::copy(key.begin(), key.end(), prefix.begin() + 2);
    prefix[key.size() + 2] = '"';
    prefix[key.size() + 3] = ':';
    return prefix;
}();

// A row's bound beside its texts: its separator, every member's prefix and
// value, the closing brace.
template <class Payload, class... T, std::size_t... K>
constexpr std::size_t fixed_bound(std::tuple<T...>*, std::index_sequence<K...>) {
    return 1 + (member_prefix<Payload, K>.size() + ...) + (value_bound<T>() + ...) + 1;
}

template <class Payload>
inline constexpr std::size_t row_bound =
    fixed_bound<Payload>(static_cast<typename Payload::Tuple*>(nullptr), std::make_index_sequence<field_count<Payload>>{});

// The text fields of a row: what an answer has beside its stored text.
template <class... T>
constexpr std::size_t text_fields(std::tuple<T...>*) {
    return (std::size_t{std::is_same_v<T, std::string>} + ...);
}

template <class Payload, std::size_t K, class Values>
char* write_member(char* out, const Values& values) {
    constexpr auto& prefix = member_prefix<Payload, K>;
    std::memcpy(out, prefix.data(), prefix.size());
    return write(out + prefix.size(), std::get<member_order<Payload>[K]>(values));
}

// A row with a long text, value by value: texts a piece at a time.
inline void put(framework::json::Room& room, const Text& text) {
    if (text.is_integer) {
        room.done(write(room.make(framework::json::integer_bound + 2), text));
    } else {
        framework::json::append_string(room, text.stored);
    }
}
template <class T>
void put(framework::json::Room& room, T value) {
    room.done(write(room.make(value_bound<T>()), value));
}
inline void put_byte(framework::json::Room& room, char byte) {
    char* out = room.make(1);
    *out = byte;
    room.done(out + 1);
}

template <class Payload, std::size_t K, class Values>
void put_member(framework::json::Room& room, const Values& values) {
    constexpr auto& prefix = member_prefix<Payload, K>;
    char* out = room.make(prefix.size());
    std::memcpy(out, prefix.data(), prefix.size());
    room.done(out + prefix.size());
    put(room, std::get<member_order<Payload>[K]>(values));
}

// Kept out of the common rows' code: the cells are converted again here
// (they were once already, without failing), as handing over the values
// would keep every row's values in memory rather than in registers.
template <class Payload, class... T, std::size_t... I>
[[gnu::cold, gnu::noinline]] void put_row(framework::json::Room& room, char separator,
                                          const framework::db::RowRef& row, std::tuple<T...>*,
                                          std::index_sequence<I...>) {
    const std::tuple<Held<T>...> values{hold<T>(row, I)...};
    put_byte(room, separator);
    (put_member<Payload, I>(room, values), ...);
    put_byte(room, '}');
}

template <class Payload, class... T, std::size_t... I>
void append_row(framework::json::Room& room, char separator, const framework::db::RowRef& row, std::tuple<T...>*,
                std::index_sequence<I...> columns) {
    // Converted in column order first, so that the first cell that cannot
    // be converted throws what the row filler throws.
    const std::tuple<Held<T>...> values{hold<T>(row, I)...};
    const std::size_t bound = row_bound<Payload> + (text_bound(std::get<I>(values)) + ...);
    // A row whose bound counts a long text (six bytes for each of its bytes)
    // goes a piece at a time: room for that bound would be filled, and kept,
    // far beyond what it writes. Asked only when the room is not there yet,
    // which it never is for such a bound.
    if (!room.fits(bound) && bound > row_bound<Payload> + framework::json::string_bound(framework::json::string_piece)) {
        put_row<Payload>(room, separator, row, static_cast<std::tuple<T...>*>(nullptr), columns);
        return;
    }
    char* out = room.make(bound);
    *out++ = separator;
    ((out = write_member<Payload, I>(out, values)), ...);
    *out++ = '}';
    room.done(out);
}

}  // namespace vek::format::json_rows

namespace vek::format {

// Appends the JSON answer of a listing: the array of the rows' images, or
// null when there is none.
template <class Payload>
void append_json_rows(std::string& out, const framework::db::Result& result) {
    if (result.empty()) {
        framework::json::append_null(out);
        return;
    }
    using Tuple = typename Payload::Tuple;
    // One allocation for most answers: every row with its numbers at their
    // longest and its texts quoted without escapes, and room for the last
    // row's bound (which counts each text byte six times) unless its texts
    // are long.
    constexpr std::size_t text_fields = json_rows::text_fields(static_cast<Tuple*>(nullptr));
    const std::size_t texts = result.text_bytes();
    framework::json::Room room(out, result.size() * (json_rows::row_bound<Payload> + 2 * text_fields) + texts +
                                        std::min<std::size_t>(5 * texts, 64 * 1024) + 8 * text_fields + 1);
    char separator = '[';
    for (std::size_t row = 0; row < result.size(); ++row) {
        json_rows::append_row<Payload>(room, separator, result.row_ref(row), static_cast<Tuple*>(nullptr),
                                       std::make_index_sequence<std::tuple_size_v<Tuple>>{});
        separator = ',';
    }
    char* end = room.make(1);
    *end++ = ']';
    room.done(end);
}

}  // namespace vek::format
