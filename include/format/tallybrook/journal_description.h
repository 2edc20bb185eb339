// One journal description: a label of a year under which entries are booked.
#pragma once

#include <regex>
#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"

namespace vek::format {

struct JournalDescription {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, unsigned, unsigned, unsigned, std::string, std::string, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    unsigned prev_id = 0;  // the previous year's description this one was renewed from
    unsigned year = 0;
    unsigned rank = 0;
    std::string name;
    std::string classify;
    std::string color;
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &JournalDescription::id),
        field("prev_id", &JournalDescription::prev_id),
        field("year", &JournalDescription::year),
        field("rank", &JournalDescription::rank),
        field("name", &JournalDescription::name),
        field("classify", &JournalDescription::classify),
        field("color", &JournalDescription::color),
    };

    // All zeros and empty texts, with the image of them; the renewal starts
    // its search from this and move-assigns the row it finds.
    JournalDescription() : JournalDescription(Tuple{}) {}

    explicit JournalDescription(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit JournalDescription(Json::Value value) {
        payload::build_from_json(*this, std::move(value), __FILE__, 53);
    }

    bool validate(const Json::Value& value) { return payload::validate_json(*this, value); }

    // Only the colour has a rule: "#" and six lower-case hex digits.
    bool validate(unsigned id, unsigned prev_id, unsigned year, unsigned rank, std::string name, std::string classify,
                  std::string color) {
        static const std::regex colour("#[0-9a-f]{6}");  // built once: building costs more than matching
        return std::regex_match(color, colour);
    }
};

}  // namespace vek::format
