// The arguments of one batch run: the trigger's whole JSON document, kept as
// its text and as the parsed value. A trigger must name its "user".
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>

#include "utils/check.h"
#include "utils/json.h"

#ifndef VEK_BATCHLINK
#error "format/batch/batchargs.h belongs to batchlink: build with VEK_BATCHLINK defined"
#endif

namespace vek::format {

struct Batchargs {
    std::tuple<std::string> tuple;
    std::string text;
    Json::Value json;

    Batchargs() : Batchargs(std::tuple<std::string>("{}")) {}

    // From a JSON text of any shape; throws vek::assert::Error when it is not JSON.
    explicit Batchargs(std::tuple<std::string> tuple) : tuple(std::move(tuple)) {
        text = std::get<0>(this->tuple);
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

    bool validate(std::string text) { return vek::utils::json::readable(std::move(text)); }

    bool validate(Json::Value value) { return value.isMember("user") && value["user"].isString(); }
};

}  // namespace vek::format
