// The request of a year renewal or reset: the year it concerns.
#pragma once

#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"

namespace vek::format {

struct Renewal {
    // Kept for the shape every payload shares; a request has no row image.
    using Tuple = std::tuple<unsigned>;

    Tuple tuple{};
    unsigned year = 0;
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("year", &Renewal::year),
    };

    // Throws vek::assert::Error when the value fails validation. Members
    // other than "year" stay in json and are never read.
    explicit Renewal(Json::Value value) {
        // A failed check names this header and the line of the call below;
        // the year is read only once the check has passed, so a wrong type
        // never reaches asUInt().
        payload::build_from_json(*this, std::move(value), __FILE__, 31);
    }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // Any unsigned year: year 0 renews from the wrapped-around previous year.
    bool validate(unsigned year) { return true; }
};

}  // namespace vek::format
