// Bodies whose strings are not UTF-8, sent to every JSON route of the running
// service: each is refused like any body that is not JSON, and nothing is
// stored, changed or deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using support::body_with;
using support::send_text;

// Every row of every table, as text: what a refused request must leave alone.
std::vector<std::vector<std::string>> everything(const std::filesystem::path& database) {
    std::vector<std::vector<std::string>> rows;
    for (const char* table : {"account_item", "journal_description", "journal", "journal_closed", "general_ledger",
                              "financial_statement", "batchtrack", "batchlog"}) {
        for (auto& row : support::query(database, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
            row.insert(row.begin(), table);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

Json::Value ledger(const std::string& account_name) {
    return support::general_ledger(1, "2024-12-31 00:00:00", 100, account_name, 5, 0);
}

using Utf8 = support::InitializedService;

TEST_F(Utf8, BodiesWhoseStringsAreNotUtf8AreRefusedAndNothingIsStored) {
    // Rows for the changes and deletions to aim at.
    post("/account_items/json", support::account_item(0, 2024, 100, "cash", 1, "#000000"));
    post("/journal_descriptions/json", support::journal_description(0, 0, 2024, 1, "shop", "income", "#000000"));
    post("/journals/json", support::journal_entry("2024-03-15 10:30:00", 100, 5, 400, 5, 1, "sale", false));
    post("/journal_closed/json", support::journal_closed(2024, false));
    post("/general_ledgers/json", ledger("cash"));
    post("/financial_statements/json", support::financial_statement(1, 3, 100, "cash", 7));
    post("/batches/tracks/json", support::object({{"id", 0}, {"user", "nightly"}, {"path", "/run"}, {"port", 8080},
                                                   {"args", "{}"}}));

    const Json::Value item = support::account_item(1, 2024, 100, "cash", 1, "#000000");
    const Json::Value description = support::journal_description(1, 0, 2024, 1, "shop", "income", "#000000");
    Json::Value entry = support::journal_entry("2024-03-15 10:30:00", 100, 5, 400, 5, 1, "sale", false);
    entry["id"] = 1;
    entry["journal_description_name"] = "shop";
    const Json::Value renewal = support::object({{"year", 2025}, {"note", "x"}});
    const struct {
        const char* method;
        const char* path;
        Json::Value body;
        const char* key;  // the string member that carries the bytes
    } routes[] = {
        {"POST", "/account_items/json", item, "name"},
        {"PUT", "/account_items/json", item, "name"},
        {"DELETE", "/account_items/json", item, "name"},
        {"POST", "/journal_descriptions/json", description, "name"},
        {"PUT", "/journal_descriptions/json", description, "classify"},
        {"DELETE", "/journal_descriptions/json", description, "name"},
        {"POST", "/journals/json", entry, "journal_description"},
        {"PUT", "/journals/json", entry, "journal_description"},
        {"DELETE", "/journals/json", entry, "journal_description"},
        {"POST", "/journals/copy/json", entry, "journal_description_name"},
        {"DELETE", "/journals/invalid/json", entry, "journal_description"},
        {"POST", "/journal_closed/json", support::journal_closed(2025, true), "created_at"},
        {"POST", "/general_ledgers/json", ledger("cash"), "account_name"},
        {"DELETE", "/general_ledgers/json", ledger("cash"), "journal_description"},
        {"POST", "/financial_statements/json", support::financial_statement(1, 3, 100, "cash", 7), "account_name"},
        {"POST", "/renewal/json", renewal, "note"},
        {"POST", "/renewal/reset/json", support::object({{"year", 2024}, {"note", "x"}}), "note"},
        {"POST", "/batches/tracks/json",
         support::object({{"id", 0}, {"user", "u"}, {"path", "/p"}, {"port", 1}, {"args", "{}"}}), "path"},
        {"POST", "/batches/logs/json",
         support::object({{"track_id", 1}, {"created_at", ""}, {"path", ""}, {"port", 1}, {"status", 1},
                          {"message", "m"}}),
         "message"},
    };
    const struct {
        const char* name;
        std::string raw;  // the JSON text of the member
    } strings[] = {
        {"byte FF", "\"ca\xFFsh\""},
        {"overlong slash", "\"\xC0\xAF\""},
        {"encoded surrogate", "\"\xED\xA0\x80\""},
        {"cut short", "\"\xE5\xA3\""},
        {"escaped lone surrogate", "\"\\udc00\""},
    };

    const auto before = everything(service.database());
    ASSERT_FALSE(before.empty());
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        for (const auto& s : strings) {
            SCOPED_TRACE(s.name);
            const auto reply = send_text(route.method, route.path, body_with(route.body, route.key, s.raw));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "");
        }
        // An extra member whose name holds such bytes.
        EXPECT_EQ(send_text(route.method, route.path, body_with(route.body, "no\xFFte", "1")).status, 400);
    }
    EXPECT_EQ(everything(service.database()), before);

    // The bodies were sound but for those bytes: in UTF-8 each is taken.
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        const std::string name = std::string(route.key) == "created_at" ? "\"2024-12-31 23:59:59\"" : "\"売上\"";
        EXPECT_EQ(send_text(route.method, route.path, body_with(route.body, route.key, name)).status, 200);
    }
}

// An escaped high surrogate must be followed by an escaped low one: the JSON
// reader would otherwise join it with whatever escape comes next into a
// character nobody sent.
TEST_F(Utf8, BrokenSurrogatePairsAreRefusedAndProperEscapesComeBackAsSent) {
    const Json::Value item = support::account_item(0, 2024, 100, "cash", 1, "#000000");
    const struct {
        const char* name;
        std::string raw;     // the JSON text of the name
        const char* stored;  // its bytes as listed; null: refused
    } names[] = {
        {"high surrogate, then a character", R"("\uD888\u1234")", nullptr},
        {"two high surrogates", R"("\uD800\uD800\n")", nullptr},
        {"high surrogate, then a character below the surrogates", R"("a\ud83d\u0041")", nullptr},
        {"low surrogate, then high", R"("\uDE00\uD83D")", nullptr},
        {"high surrogate, then an escaped backslash", R"("\uD83D\\uDE00")", nullptr},
        {"proper pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"proper pair in lower case, between text", R"("a\ud83d\ude00b")", "a\xF0\x9F\x98\x80" "b"},
        {"plain escapes", R"("\u00e9\u4e0a\n\"\/")", "\xC3\xA9\xE4\xB8\x8A\n\"/"},
        {"escaped backslash before u", R"("\\uD888\u1234")", "\\uD888\xE1\x88\xB4"},
    };

    std::vector<std::string> stored;
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        const auto reply = send_text("POST", "/account_items/json", body_with(item, "name", n.raw));
        EXPECT_EQ(reply.status, n.stored ? 200 : 400);
        EXPECT_EQ(reply.body, "");
        if (n.stored) stored.push_back(n.stored);
    }
    // A comment may hold any text, a broken pair too.
    const std::string commented = "/* \"\\uD888\\u1234\" */ " + body_with(item, "name", R"(/* \uD800\u0041 */ "kept")");
    EXPECT_EQ(send_text("POST", "/account_items/json", commented).status, 200);
    stored.push_back("kept");

    std::vector<std::string> listed;
    for (const auto& row : support::listing("/account_items/json?year=2024")) listed.push_back(row["name"].asString());
    EXPECT_EQ(listed, stored);
}

}  // namespace

// The relay takes binary frames too, and passes on as text what it finds to
// be JSON: bytes that are not UTF-8 would reach every member of the topic in a
// text frame, which a WebSocket client must refuse by closing the connection.
TEST(RelayUtf8, JsonThatIsNotUtf8ReachesNobodyAndCostsNobodyTheirConnection) {
    support::Service service;
    // Each is subscribed once its own text has come back to it.
    support::WebSocketClient sender(support::service_port, "/websockets?websockets=utf8");
    sender.send_text("{\"joined\":1}");
    ASSERT_EQ(sender.receive(), "{\"joined\":1}");
    support::WebSocketClient member(support::service_port, "/websockets?websockets=utf8");
    member.send_text("{\"joined\":2}");
    ASSERT_EQ(member.receive(), "{\"joined\":2}");
    ASSERT_EQ(sender.receive(), "{\"joined\":2}");

    sender.send_binary("{\"name\":\"ca\xFFsh\"}");
    sender.send_binary("{\"name\":\"\\udc00\"}");
    sender.send_text("{\"marker\":1}");
    EXPECT_EQ(member.receive(), "{\"marker\":1}");
    EXPECT_EQ(sender.receive(), "{\"marker\":1}");
    EXPECT_TRUE(member.connected());
    EXPECT_TRUE(sender.connected());
}
