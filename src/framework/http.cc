#include "framework/http.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "framework/json_writer.h"
#include "framework/view.h"
#include "framework/text.h"
#include "framework/utf8.h"

namespace framework {
using detail::iequals;

namespace {


std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const std::string& find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
    static const std::string none;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return none;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' is a blank, %XX a byte; a '%' without two hex digits
// stays as it is.
std::string decode_component(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

bool declares_json(std::string_view content_type) {
    auto end = content_type.find(';');
    return iequals(trim(content_type.substr(0, end)), "application/json");
}

// A body that is not UTF-8, or whose strings do not decode to UTF-8, is not
// JSON: its bytes could be stored and come back in answers no client can read.
std::shared_ptr<Json::Value> parse_json(const std::string& text) {
    if (!is_utf8(text)) return nullptr;
    // One reader per thread: building one costs more than most bodies take
    // to parse. It leaves the byte order mark to us, so that the offsets of
    // the value count from the text it is given.
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["skipBom"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    std::string_view json = text;
    if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
    auto value = std::make_shared<Json::Value>();
    if (detail::read_flat_object(json, *value)) return value;
    try {
        if (!reader->parse(json.data(), json.data() + json.size(), value.get(), nullptr)) return nullptr;
    } catch (const std::exception&) {
        // Too deeply nested, among others: not JSON as far as a handler cares.
        return nullptr;
    }
    // Only an escape can still make a character nobody sent or a string that
    // is not UTF-8; what follows the value the reader has not read.
    if (text.find("\\u") != std::string::npos) {
        const auto limit = static_cast<std::size_t>(value->getOffsetLimit());
        if (!escapes_are_characters(json.substr(0, limit))) return nullptr;
    }
    return value;
}

bool has_comment(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
           value.hasComment(Json::commentAfter);
}

// A key or a text as the styled writer quotes it: as the compact writer
// does for ASCII; false for a byte beyond it, which the styled writer writes
// as the escape of the character it begins.
bool append_quoted_ascii(std::string& text, const char* begin, const char* end) {
    const std::string_view quoted(begin, static_cast<std::size_t>(end - begin));
    if (std::any_of(quoted.begin(), quoted.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return false;
    json::append_string(text, quoted);
    return true;
}

}  // namespace

std::string_view to_string(Method method) {
    switch (method) {
        case Method::get: return "GET";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::del: return "DELETE";
        case Method::head: return "HEAD";
        case Method::options: return "OPTIONS";
        case Method::patch: return "PATCH";
        case Method::other: break;
    }
    return "OTHER";
}

const std::string& Request::header(std::string_view name) const { return find_header(headers_, name); }

void Request::set_method(Method method) {
    method_ = method;
    method_text_ = std::string(to_string(method));
}

void Request::set_method_text(std::string text) {
    static constexpr Method known[] = {Method::get,  Method::post,    Method::put,  Method::del,
                                       Method::head, Method::options, Method::patch};
    method_ = Method::other;
    for (Method method : known) {
        if (text == to_string(method)) {
            method_ = method;
            break;
        }
    }
    method_text_ = std::move(text);
}

void Request::set_query(std::string query) {
    query_ = std::move(query);
    parameters_.clear();
    std::string_view rest = query_;
    while (!rest.empty()) {
        auto end = rest.find('&');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (pair.empty()) continue;
        auto equals = pair.find('=');
        std::string name = decode_component(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : decode_component(pair.substr(equals + 1));
        parameters_.emplace(std::move(name), std::move(value));  // the first value wins
    }
}

void Request::set_parameter(const std::string& name, std::string value) { parameters_[name] = std::move(value); }

void Request::add_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
}

void Request::set_body(std::string body) {
    body_ = std::move(body);
    json_ = declares_json(header("content-type")) ? parse_json(body_) : nullptr;
}

void Request::set_json_body(const Json::Value& value) {
    body_ = to_compact_json(value);
    bool declared = false;
    for (auto& [key, text] : headers_) {
        if (iequals(key, "content-type")) {
            text = "application/json";
            declared = true;
        }
    }
    if (!declared) headers_.emplace_back("Content-Type", "application/json");
    json_ = std::make_shared<Json::Value>(value);
}

std::optional<Json::Value> Request::take_json() {
    auto parsed = std::move(json_);
    if (!parsed) return std::nullopt;
    if (parsed.use_count() == 1) return std::move(*parsed);
    return *parsed;
}

std::shared_ptr<Response> Response::make(int status) {
    auto response = std::make_shared<Response>();
    response->status_ = status;
    return response;
}

std::shared_ptr<Response> Response::json(const Json::Value& value) {
    auto response = std::make_shared<Response>();
    response->content_type_ = "application/json";
    response->body_ = to_compact_json(value);
    return response;
}

std::shared_ptr<Response> Response::view(std::string_view name, const ViewData& data) {
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".csp") name.remove_suffix(4);
    auto view = find_view(name);
    if (!view) throw std::runtime_error("no view named " + std::string(name));
    auto response = std::make_shared<Response>();
    response->content_type_ = "text/html; charset=utf-8";
    response->body_ = view->render(data);
    return response;
}

const std::string& Response::header(std::string_view name) const {
    if (iequals(name, "content-type") && !content_type_.empty()) return content_type_;
    return find_header(headers_, name);
}

std::string to_compact_json(const Json::Value& value) {
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["commentStyle"] = "None";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    return std::move(out).str();
}

namespace detail {

// The reader's own steps, for the bodies they cover: its spaces, its
// tokens, each value's offsets, and its members set by key.
bool read_flat_object(std::string_view text, Json::Value& value) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin;
    auto skip_spaces = [&] {
        while (at != end && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n')) ++at;
    };
    // A text up to its closing quote, with no escape in it.
    auto plain_text = [&]() -> const char* {
        const char* start = ++at;
        while (at != end && *at != '"' && *at != '\\') ++at;
        if (at == end || *at != '"') return nullptr;
        return start;
    };
    auto word = [&](std::string_view expected) {
        if (static_cast<std::size_t>(end - at) < expected.size() || std::string_view(at, expected.size()) != expected)
            return false;
        at += expected.size();
        return true;
    };
    skip_spaces();
    if (at == end || *at != '{') return false;
    Json::Value object(Json::objectValue);
    object.setOffsetStart(at - begin);
    ++at;
    skip_spaces();
    if (at != end && *at == '}') {
        ++at;
    } else {
        for (;;) {
            if (at == end || *at != '"') return false;
            const char* key = plain_text();
            if (key == nullptr) return false;
            const char* key_end = at++;
            skip_spaces();
            if (at == end || *at != ':') return false;
            ++at;
            skip_spaces();
            if (at == end) return false;
            const char* start = at;
            Json::Value decoded;
            switch (*at) {
                case '"': {
                    const char* text_begin = plain_text();
                    if (text_begin == nullptr) return false;
                    decoded = Json::Value(text_begin, at);
                    ++at;
                    break;
                }
                case 't':
                    if (!word("true")) return false;
                    decoded = Json::Value(true);
                    break;
                case 'f':
                    if (!word("false")) return false;
                    decoded = Json::Value(false);
                    break;
                case 'n':
                    if (!word("null")) return false;
                    break;
                default: {
                    // An integer of up to 18 digits, which the reader keeps
                    // as a signed 64-bit integer; any other number is its.
                    const bool negative = *at == '-';
                    if (negative) ++at;
                    const char* digits = at;
                    std::int64_t number = 0;
                    while (at != end && *at >= '0' && *at <= '9' && at - digits < 18) number = number * 10 + (*at++ - '0');
                    if (at == digits || (at != end && ((*at >= '0' && *at <= '9') || *at == '.' || *at == 'e' || *at == 'E')))
                        return false;
                    decoded = Json::Value(static_cast<Json::Int64>(negative ? -number : number));
                }
            }
            Json::Value* member = object.demand(key, key_end);
            member->swapPayload(decoded);
            member->setOffsetStart(start - begin);
            member->setOffsetLimit(at - begin);
            skip_spaces();
            if (at == end) return false;
            if (*at == '}') {
                ++at;
                break;
            }
            if (*at != ',') return false;
            ++at;
            skip_spaces();
            if (at != end && *at == '}') return false;  // a trailing comma
        }
    }
    object.setOffsetLimit(at - begin);
    // What follows the value may hold comments, which the reader keeps.
    skip_spaces();
    if (at != end) return false;
    value.swap(object);
    return true;
}

// What a payload's image is; text is left half made when it returns false.
bool styled_flat_object(const Json::Value& value, std::string& text) {
    if (!value.isObject() || has_comment(value)) return false;
    if (value.empty()) {
        text = "{}\n";
        return true;
    }
    text.reserve(64 * value.size());
    text = "{";
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
        const Json::Value& item = *member;
        if (has_comment(item)) return false;
        if (!first) text += ',';
        first = false;
        text += "\n\t";
        const char* key_end = nullptr;
        const char* key = member.memberName(&key_end);
        if (!append_quoted_ascii(text, key, key_end)) return false;
        text += " : ";
        switch (item.type()) {
            case Json::nullValue: text += "null"; break;
            case Json::booleanValue: text += item.asBool() ? "true" : "false"; break;
            case Json::intValue: json::append_int(text, item.asLargestInt()); break;
            case Json::uintValue: json::append_uint(text, item.asLargestUInt()); break;
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                if (!item.getString(&begin, &end) || !append_quoted_ascii(text, begin, end)) return false;
                break;
            }
            default: return false;
        }
    }
    text += "\n}\n";
    return true;
}

}  // namespace detail

// The library's styled writer builds a stream, a list of member names and a
// string per value; a payload's image, logged with every write, needs none.
std::string to_styled_json(const Json::Value& value) {
    std::string text;
    if (detail::styled_flat_object(value, text)) return text;
    return value.toStyledString();
}

}  // namespace framework
