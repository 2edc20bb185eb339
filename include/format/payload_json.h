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
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/db.h"
#include "framework/json_writer.h"

namespace vek::format::json_rows {

// What a field holds between its conversion and its writing: a text stays
// a reference to its cell (its conversion cannot fail), a number is converted.
template <class T>
using Held = std::conditional_t<std::is_same_v<T, std::string>, framework::db::CellRef, T>;

template <class T>
Held<T> hold(const framework::db::Row& row, std::size_t column) {
    auto cell = row.cell(column);  // beyond the last column throws, as set_tuple's subscript does
    if constexpr (std::is_same_v<T, std::string>) {
        return cell;
    } else {
        return cell.template as<T>();
    }
}

inline void write(std::string& out, unsigned value) { framework::json::append_uint(out, value); }
inline void write(std::string& out, unsigned short value) { framework::json::append_int(out, value); }
inline void write(std::string& out, int value) { framework::json::append_int(out, value); }
inline void write(std::string& out, bool value) { framework::json::append_bool(out, value); }
inline void write(std::string& out, const framework::db::CellRef& text) {
    if (text.is_integer()) {
        framework::json::append_string(out, framework::db::Digits(text.integer()).view());
    } else {
        framework::json::append_string(out, text.stored_text());
    }
}

template <class Payload, class... T, std::size_t... I>
void append_row(std::string& out, const framework::db::Row& row, std::tuple<T...>*, std::index_sequence<I...>) {
    // Converted in column order first, so that the first cell that cannot
    // be converted throws what the row filler throws.
    std::tuple<Held<T>...> held{hold<T>(row, I)...};

    using Writer = void (*)(std::string&, const std::tuple<Held<T>...>&);
    // Each member's "key": and writer, in the JSON library's key order.
    struct Member {
        std::string key;
        Writer writer;
    };
    static const auto members = [] {
        std::array<Member, sizeof...(I)> unsorted{Member{
            [] {
                std::string key;
                framework::json::append_key(key, std::get<I>(Payload::fields).key);
                return key;
            }(),
            [](std::string& text, const std::tuple<Held<T>...>& values) { write(text, std::get<I>(values)); }}...};
        const std::array<std::string_view, sizeof...(I)> keys{std::get<I>(Payload::fields).key...};
        std::array<std::size_t, sizeof...(I)> order{I...};
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return framework::json::key_less(keys[a], keys[b]); });
        std::array<Member, sizeof...(I)> sorted;
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = unsorted[order[i]];
        return sorted;
    }();

    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        out += members[i].key;
        members[i].writer(out, held);
    }
    out += '}';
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
    // Room for the texts and, per cell, a key and a number: one allocation
    // for most answers.
    out.reserve(out.size() + result.text_bytes() + result.size() * result.columns() * 24 + 2);
    out += '[';
    bool first = true;
    for (const auto& row : result) {
        if (!first) out += ',';
        first = false;
        json_rows::append_row<Payload>(out, row, static_cast<Tuple*>(nullptr),
                                       std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    }
    out += ']';
}

}  // namespace vek::format
