// JSON text helpers: the one test of whether a text is JSON, and (batchlink,
// not the service) reading a text that must be JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <json/json.h>

#include "framework/utf8.h"
#include "utils/assert.h"

namespace vek::utils::json {

namespace detail {
// The classic reader with its default features: comments allowed and
// collected, any value as the root, what follows the value ignored.
inline bool parse(std::string_view text, Json::Value& value, std::string* errors) {
    // The whole text is tested, since the whole text is passed on: a NUL or a
    // byte that is not UTF-8 anywhere would reach clients that must refuse it.
    if (text.find('\0') != std::string_view::npos) {
        if (errors) *errors = "the text holds a NUL byte\n";
        return false;
    }
    if (!framework::is_utf8(text)) {
        if (errors) *errors = "the text is not UTF-8\n";
        return false;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    bool parsed = false;
    try {
        parsed = reader.parse(text.data(), text.data() + text.size(), value, true);
    } catch (const std::exception&) {
        // The reader throws instead of failing for input it refuses outright
        // (nesting beyond its stack limit): that text is not JSON either.
        parsed = false;
    }
    // Only an escape can still make a string that is not UTF-8 ("\udc00").
    if (parsed && text.find("\\u") != std::string_view::npos && !framework::strings_are_utf8(value)) {
        if (errors) *errors = "the text is not UTF-8\n";
        return false;
    }
    if (errors) *errors = reader.getFormattedErrorMessages();
    return parsed;
}
}  // namespace detail

inline bool readable(std::string text) {
    Json::Value value;
    return detail::parse(text, value, nullptr);
}

#ifndef VEK_SERVICE
inline Json::Value read(std::string text) {
    Json::Value value;
    std::string errors;
    const bool parsed = detail::parse(text, value, &errors);
    const std::string message = vek::assert::compose(__FILE__, 21, "[JSON] PARCE ERROR " + errors);
    vek::assert::dynamic<1, vek::assert::Error>(parsed, message);
    return value;
}
#endif

}  // namespace vek::utils::json
