// HTTP requests and responses as plain values, free of any network library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace framework {

class ViewData;

enum class Method { get, post, put, del, head, options, patch, other };

std::string_view to_string(Method method);

// A status thrown from a coroutine to be answered as an empty response.
enum class Status : int {
    ok = 200,
    processing = 102,
    bad_request = 400,
    not_found = 404,
    method_not_allowed = 405,
    payload_too_large = 413,
    internal_server_error = 500,
    not_implemented = 501,
};

class Request {
public:
    Request() = default;

    Method method() const { return method_; }
    const std::string& method_text() const { return method_text_; }
    const std::string& path() const { return path_; }
    // The raw query string, without "?"; empty when there is none.
    const std::string& query() const { return query_; }
    // Query parameters, percent- and plus-decoded. A repeated name keeps its
    // first value.
    const std::map<std::string, std::string>& parameters() const { return parameters_; }
    // Header value by case-insensitive name; empty when absent.
    const std::string& header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    // The parsed body: present only when the request declares application/json
    // (parameters such as "; charset=utf-8" allowed) and the body parses.
    std::shared_ptr<const Json::Value> json() const { return json_; }
    // The parsed body handed over to a handler that keeps it, without a copy
    // when nothing else shares it; json() is null afterwards. Nothing when
    // there is none.
    std::optional<Json::Value> take_json();
    const std::map<std::string, std::string>& cookies() const { return cookies_; }

    void set_method(Method method);
    void set_method_text(std::string text);  // also sets method()
    void set_path(std::string path) { path_ = std::move(path); }
    // Sets query() and parameters() from a raw query string.
    void set_query(std::string query);
    void set_parameter(const std::string& name, std::string value);
    void add_header(std::string name, std::string value);
    // Sets the body; when the request declares JSON, json() is parsed from it.
    void set_body(std::string body);
    // Sets the body to the compact text of value and declares application/json.
    void set_json_body(const Json::Value& value);
    void add_cookie(std::string name, std::string value) { cookies_[std::move(name)] = std::move(value); }

private:
    Method method_ = Method::get;
    std::string method_text_ = "GET";
    std::string path_ = "/";
    std::string query_;
    std::map<std::string, std::string> parameters_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::shared_ptr<Json::Value> json_;
    std::map<std::string, std::string> cookies_;
};

using RequestPtr = std::shared_ptr<Request>;

class Response {
public:
    // An empty response; the status is 200 until set.
    static std::shared_ptr<Response> make(int status = 200);
    // The compact JSON text of value, members in the JSON library's key order,
    // as application/json with status 200.
    static std::shared_ptr<Response> json(const Json::Value& value);
    // The page of the view registered under name (a trailing ".csp" is
    // dropped), rendered at once from data, as text/html with status 200.
    // Throws what the view throws; an unknown view throws std::runtime_error.
    static std::shared_ptr<Response> view(std::string_view name, const ViewData& data);

    int status() const { return status_; }
    void set_status(int status) { status_ = status; }
    void set_status(Status status) { status_ = static_cast<int>(status); }
    const std::string& content_type() const { return content_type_; }
    void set_content_type(std::string type) { content_type_ = std::move(type); }
    const std::string& body() const { return body_; }
    void set_body(std::string body) { body_ = std::move(body); }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    void add_header(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
    // Header value by case-insensitive name; empty when absent.
    const std::string& header(std::string_view name) const;

    // The last log record that tells of this answer (see log.h); the server
    // sends the answer only once the log holds it. 0: none.
    std::uint64_t told_in_log() const { return told_in_log_; }
    void tell_in_log(std::uint64_t record) {
        if (record > told_in_log_) told_in_log_ = record;
    }

private:
    int status_ = 200;
    std::string content_type_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::uint64_t told_in_log_ = 0;
};

using ResponsePtr = std::shared_ptr<Response>;

// Answers one request. Call it at most once; a callback that is dropped
// without being called answers an empty 500 so that no client waits forever.
using Callback = std::function<void(const ResponsePtr&)>;

using Handler = std::function<void(const RequestPtr&, Callback&&)>;

// Writes value as compact JSON, the way Response::json does.
std::string to_compact_json(const Json::Value& value);

// Writes value as Json::Value::toStyledString does, byte for byte.
std::string to_styled_json(const Json::Value& value);

namespace detail {
// The quick path of to_styled_json: an object of null, boolean, integer and
// ASCII text members, with no comments. False for any other value.
bool styled_flat_object(const Json::Value& value, std::string& text);
// The quick path of reading a JSON body, for what most bodies are: one
// object whose members are texts with no escape, integers of up to 18
// digits, true, false or null, with nothing but spaces around it. Sets value
// exactly as the JSON library's reader with the service's settings would;
// false (value untouched) for any other text, which that reader then reads.
bool read_flat_object(std::string_view text, Json::Value& value);
}  // namespace detail

}  // namespace framework
