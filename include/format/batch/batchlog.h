// One batch log: a status and a message of a run of a batch track. The
// listing adds the track's path and port.
#pragma once

#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"

namespace vek::format {

struct Batchlog {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, std::string, std::string, unsigned short, unsigned short, std::string>;

    Tuple tuple{};
    unsigned track_id = 0;
    std::string created_at;
    std::string path;
    unsigned short port = 0;
    unsigned short status = 0;
    std::string message;
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("track_id", &Batchlog::track_id),
        field("created_at", &Batchlog::created_at),
        field("path", &Batchlog::path),
        field("port", &Batchlog::port),
        field("status", &Batchlog::status),
        field("message", &Batchlog::message),
    };

    explicit Batchlog(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation. created_at,
    // path and port are required although the insert stores none of them, so
    // the port takes any unsigned value and is kept modulo 65536.
    explicit Batchlog(Json::Value value) {
        payload::build_from_json(*this, std::move(value), __FILE__, 49, true);
    }

    // A status above 65535 would be stored as another status, so it is
    // refused before the field is narrowed to 16 bits.
    bool validate(const Json::Value& value) {
        return payload::validate_json(*this, value) && value["status"].asUInt() <= 0xFFFF;
    }

    bool validate(unsigned track_id, std::string created_at, std::string path, unsigned short port,
                  unsigned short status, std::string message) {
        return validate_status(status);
    }

    // The seven statuses of a run carry no names.
    static bool validate_status(unsigned short status) { return status >= 1 && status <= 7; }
};

}  // namespace vek::format
