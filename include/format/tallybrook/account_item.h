// One account item of a year's chart of accounts.
#pragma once

#include <regex>
#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"

namespace vek::format {

struct AccountItem {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, unsigned, unsigned, std::string, unsigned, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    unsigned year = 0;
    unsigned code = 0;
    std::string name;
    unsigned category = 0;
    std::string color;
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &AccountItem::id),
        field("year", &AccountItem::year),
        field("code", &AccountItem::code),
        field("name", &AccountItem::name),
        field("category", &AccountItem::category),
        field("color", &AccountItem::color),
    };

    explicit AccountItem(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit AccountItem(Json::Value value) { payload::build_from_json(*this, std::move(value), __FILE__, 49); }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // A category is one of 0 to 5; a colour is "#" and six lower-case hex digits.
    bool validate(unsigned id, unsigned year, unsigned code, std::string name, unsigned category, std::string color) {
        if (category >= 6) return false;
        static const std::regex colour("#[0-9a-f]{6}");  // built once: building costs more than matching
        return std::regex_match(color, colour);
    }
};

}  // namespace vek::format
