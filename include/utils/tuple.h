// Copies a result row into a std::tuple column by column, by position.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "framework/db.h"

namespace vek::utils {

template <class... T, std::size_t... I>
void set_tuple(std::tuple<T...>& tuple, const framework::db::Row& row, std::index_sequence<I...>) {
    // One subscript and one conversion per element, in column order. The row
    // throws its database error for a column beyond its last one.
    ((std::get<I>(tuple) = row[I].template as<T>()), ...);
}

template <class... T>
void set_tuple(std::tuple<T...>& tuple, const framework::db::Row& row) {
    set_tuple(tuple, row, std::index_sequence_for<T...>{});
}

}  // namespace vek::utils
