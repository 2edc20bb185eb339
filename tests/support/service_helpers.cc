/*
 * Wraps HTTP calls to the service's port, builds request bodies, opens the service's SQLite file
 * directly and polls the service's output. Failures are recorded with EXPECT_ and ASSERT_ rather
 * than thrown, so a test goes on past a bad reply or statement, and an ASSERT_ ends only the
 * helper it sits in. sql() and query() each open and close their own connection, with a busy
 * timeout so they queue behind the service's writes.
 */
#include "service_helpers.h"

#include <regex>

#include <sqlite3.h>

namespace support {

HttpReply get(const std::string& target) { return http(service_port, "GET", target); }

HttpReply send(const std::string& method, const std::string& target, const Json::Value& body) {
    return http_json(service_port, method, target, body);
}

HttpReply send_text(const std::string& method, const std::string& target, const std::string& body) {
    return http(service_port, method, target, body, {{"Content-Type", "application/json"}});
}

Json::Value listing(const std::string& target) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target;
    auto value = reply.json();
    // A null value from json(), as for an empty body, becomes an empty array, so callers can
    // iterate either way.
    return value.isNull() ? Json::Value(Json::arrayValue) : value;
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// raw goes in verbatim and unquoted, so any text can stand as key's value; e.g. base
// {"a":1,"b":2}, key "a", raw "x" gives {"a":x,"b":2}, and an empty raw leaves key out.
std::string body_with(Json::Value base, const std::string& key, const std::string& raw) {
    base.removeMember(key);
    const std::string rest = compact(base);
    if (raw.empty()) return rest;
    // substr(1) drops rest's opening brace; when base is left empty, rest is "{}" and no comma is
    // added, giving {"key":raw}.
    return "{\"" + key + "\":" + raw + (base.empty() ? "" : ",") + rest.substr(1);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Counts non-overlapping matches: "aaaa" holds "aa" twice.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

bool is_datetime(const std::string& text) {
    static const std::regex datetime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    return std::regex_match(text, datetime);
}

std::vector<Case> send_cases(const std::string& method, const std::string& path, const Json::Value& base,
                             const std::vector<Case>& cases) {
    std::vector<Case> accepted;
    for (const auto& c : cases) {
        const std::string body = body_with(base, c.key, c.raw);
        SCOPED_TRACE(body);
        auto reply = send_text(method, path, body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        // Each case must be answered with an empty body; only those given 200 are returned.
        if (c.status == 200) accepted.push_back(c);
    }
    return accepted;
}

void expect_malformed_bodies_refused(const std::string& method, const std::string& path,
                                     const std::vector<std::string>& json_texts, const std::string& object_text) {
    // No body, each given text as JSON, and an object sent as text/plain must all get 400.
    EXPECT_EQ(http(service_port, method, path).status, 400);
    for (const auto& text : json_texts) EXPECT_EQ(send_text(method, path, text).status, 400) << text;
    EXPECT_EQ(http(service_port, method, path, object_text, {{"Content-Type", "text/plain"}}).status, 400);
}

namespace {

// The service may be writing at the same moment: wait for its lock.
sqlite3* open(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK) << database;
    sqlite3_busy_timeout(db, 5000);
    return db;
}

}  // namespace

void sql(const std::filesystem::path& database, const std::string& statements) {
    sqlite3* db = open(database);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << statements;
    sqlite3_free(error);
    sqlite3_close(db);
}

std::vector<std::vector<std::string>> query(const std::filesystem::path& database, const std::string& select) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = open(database);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A failed prepare leaves statement null, so no rows are read; NULL columns become empty
    // strings.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

bool output_has(const Service& service, const std::string& text) {
    return eventually([&] { return service.standard_output().find(text) != std::string::npos; });
}

bool error_has(const Service& service, const std::string& text) {
    return eventually([&] { return service.standard_error().find(text) != std::string::npos; });
}

// Every test of this fixture starts only after the initializer endpoint answered 200.
void InitializedService::SetUp() { ASSERT_EQ(get("/initializers/json").status, 200); }

void InitializedService::post(const std::string& path, const Json::Value& body) {
    ASSERT_EQ(send("POST", path, body).status, 200);
}

}  // namespace support
