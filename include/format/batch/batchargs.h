// The arguments of one batch run: the trigger's whole JSON document, kept as
// its text and as the parsed value. A trigger must name its "user".
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>

#include "utils/check.h"
#include "utils/json.h"

#ifdef VEK_SERVICE
#error "format/batch/batchargs.h belongs to batchlink, not to the service"
#endif

namespace vek::format {

struct Batchargs {
    std::tuple<std::string> tuple;
    std::string text;
    Json::Value json;

    Batchargs() : Batchargs(std::tuple<std::string>("{}")) {}

    // From a JSON text of any shape; throws vek::assert::Error when it is not JSON.
    explicit Batchargs(std::tuple<std::string> row) : tuple(std::move(row)) {
        text = std::get<0>(tuple);
        vek::utils::check::boolean(validate(text), __FILE__, 27);
        json = vek::utils::json::read(text);
    }

    // From a trigger's JSON; throws vek::assert::Error when "user" is not a
    // string member. A root that is not an object or null makes the JSON
    // library throw its logic error before the check.
    explicit Batchargs(Json::Value value) : json(value) {
        vek::utils::check::boolean(validate(std::move(value)), __FILE__, 34);
        text = json.toStyledString();
        tuple = std::tuple<std::string>(text);
    }

    Batchargs(const Batchargs&) = default;
    Batchargs& operator=(const Batchargs&) = default;
    ~Batchargs() = default;

    bool validate(std::string candidate) { return vek::utils::json::readable(std::move(candidate)); }

    bool validate(Json::Value candidate) { return candidate.isMember("user") && candidate["user"].isString(); }
};

}  // namespace vek::format
