// The quick reading of a JSON body checked against the JSON library's reader
// with the service's settings (the reference), for the tests and the fuzz
// target alike.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <json/json.h>

namespace support {

// The reference: the reader the service builds (comments kept, any root,
// what follows the value ignored), handed the text without its BOM.
inline bool reference_read(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    builder["skipBom"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

inline bool has_comment(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
           value.hasComment(Json::commentAfter);
}

// Every difference a reader of the value could see, or empty.
inline std::string json_difference(const Json::Value& quick, const Json::Value& reference,
                                   const std::string& where = "root") {
    if (quick.type() != reference.type()) return where + ": type";
    if (quick.getOffsetStart() != reference.getOffsetStart() || quick.getOffsetLimit() != reference.getOffsetLimit())
        return where + ": offsets";
    if (has_comment(quick) || has_comment(reference)) return where + ": comments";
    if (quick.isObject()) {
        if (quick.getMemberNames() != reference.getMemberNames()) return where + ": members";
        for (const auto& name : quick.getMemberNames()) {
            auto inner = json_difference(quick[name], reference[name], where + "." + name);
            if (!inner.empty()) return inner;
        }
        return {};
    }
    if (!(quick == reference)) return where + ": value";
    return {};
}

}  // namespace support
