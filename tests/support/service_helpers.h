// What the tests of the staged service share: its requests on port 5555,
// tables of one-member variations of a valid body, the database beside it,
// and a fixture whose service has its tables.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support.h"

namespace support {

HttpReply get(const std::string& target);
// The JSON text of body, declared application/json.
HttpReply send(const std::string& method, const std::string& target, const Json::Value& body);
// A body sent as written and declared application/json, so that forms such as
// 2024.0 reach the service as given.
HttpReply send_text(const std::string& method, const std::string& target, const std::string& body);

// The listing at target, which must answer 200; JSON null (no rows) as an
// empty array.
Json::Value listing(const std::string& target);

// JSON text on one line, UTF-8 left as it is.
std::string compact(const Json::Value& value);
// The JSON text of base with key set to the JSON text raw, or without key
// when raw is empty: raw keeps forms such as 2024.0 that a Json::Value would
// not write back as given.
std::string body_with(Json::Value base, const std::string& key, const std::string& raw);
// How often part stands in text, the finds not overlapping.
std::size_t count(const std::string& text, const std::string& part);
// "YYYY-MM-DD hh:mm:ss" by its digits.
bool is_datetime(const std::string& text);

// A valid body with one member changed, and the status that body gets.
struct Case {
    const char* key;
    const char* raw;  // empty: the key is left out
    int status;
};
// Sends each case's body (body_with of base) to path and expects its status
// and an empty answer; returns the cases the service took, in order.
std::vector<Case> send_cases(const std::string& method, const std::string& path, const Json::Value& base,
                             const std::vector<Case>& cases);
// A request without a body, each of json_texts declared as JSON and
// object_text declared as plain text: each must be answered 400.
void expect_malformed_bodies_refused(const std::string& method, const std::string& path,
                                     const std::vector<std::string>& json_texts, const std::string& object_text);

// Runs statements on the database file; each must succeed.
void sql(const std::filesystem::path& database, const std::string& statements);
// The rows that select returns, each column as its text (NULL as empty).
std::vector<std::vector<std::string>> query(const std::filesystem::path& database, const std::string& select);

// Whether the service writes text to its standard output (or error) within
// the wait of eventually().
bool output_has(const Service& service, const std::string& text);
bool error_has(const Service& service, const std::string& text);

// A fresh service whose tables the initializer has created.
class InitializedService : public ::testing::Test {
protected:
    void SetUp() override;
    // POSTs body to path, which must take it.
    void post(const std::string& path, const Json::Value& body);
    // Runs statements on the service's database beside it.
    void execute(const std::string& statements) { sql(service.database(), statements); }

    Service service;
};

}  // namespace support
