// One row of the table initializer: which table the initializer created, and
// when.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>

#include "format/payload.h"

namespace vek::format {

struct Initializer {
    using Tuple = std::tuple<unsigned, std::string, std::string>;  // id, table_name, created_at

    Tuple tuple;
    unsigned id = 0;
    std::string table_name;
    std::string created_at;
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &Initializer::id),
        field("table_name", &Initializer::table_name),
        field("created_at", &Initializer::created_at),
    };

    explicit Initializer(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }
};

}  // namespace vek::format
