// The closing state of one fiscal year.
#pragma once

#include <regex>
#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"
#include "utils/translation.h"

namespace vek::format {

struct JournalClosed {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, unsigned, bool, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    unsigned year = 0;
    bool closed_off = false;
    std::string created_at;  // "YYYY-MM-DD hh:mm:ss"
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &JournalClosed::id),
        field("year", &JournalClosed::year),
        field("closed_off", &JournalClosed::closed_off),
        field("created_at", &JournalClosed::created_at),
    };

    explicit JournalClosed(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit JournalClosed(Json::Value value) { payload::build_from_json(*this, std::move(value), __FILE__, 40); }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // A year has four digits; created_at has the date-time form.
    bool validate(unsigned id, unsigned year, bool closed_off, std::string created_at) {
        static const std::regex four_digits(R"(\d{4})");  // built once: building costs more than matching
        if (!std::regex_match(std::to_string(year), four_digits)) return false;
        return vek::utils::translation::is_datetime(created_at);
    }
};

}  // namespace vek::format
