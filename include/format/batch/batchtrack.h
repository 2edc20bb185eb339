// One batch track: a batch program's user, listener path and port, and the
// arguments it was run with as JSON text.
#pragma once

#include <algorithm>
#include <string>
#include <tuple>

#include <json/value.h>

#include "format/payload.h"
#include "utils/json.h"

namespace vek::format {

struct Batchtrack {
    // The row image, in the listing's column order.
    using Tuple = std::tuple<unsigned, std::string, std::string, unsigned short, std::string>;

    Tuple tuple{};
    unsigned id = 0;
    std::string user;
    std::string path;
    unsigned short port = 0;
    std::string args;  // JSON text, kept as a string
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &Batchtrack::id),
        field("user", &Batchtrack::user),
        field("path", &Batchtrack::path),
        field("port", &Batchtrack::port),
        field("args", &Batchtrack::args),
    };

    explicit Batchtrack(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }

    // Throws vek::assert::Error when the value fails validation.
    explicit Batchtrack(Json::Value value) {
        payload::build_from_json(*this, std::move(value), __FILE__, 44, true);
    }

    // A port above 65535 would be stored as another port, so it is refused
    // before the field is narrowed to 16 bits.
    bool validate(const Json::Value& value) {
        return payload::validate_json(*this, value) && value["port"].asUInt() <= 0xFFFF;
    }

    // A user is one or more letters, digits or underscores; the arguments
    // must themselves be JSON text.
    bool validate(unsigned id, std::string user, std::string path, unsigned short port, std::string args) {
        if (!is_user(user)) return false;
        return vek::utils::json::readable(args);
    }

    // Tested character by character: the library's regex matcher recurses
    // once per character, and a name as long as a body may carry would
    // overflow the stack.
    static bool is_user(const std::string& user) {
        return !user.empty() && std::all_of(user.begin(), user.end(), [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    }
};

}  // namespace vek::format
