// What the listings and deletes select on is indexed, in a database the
// initializer makes and in one an earlier version made; answers stay valid
// UTF-8 whatever bytes another program stored.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;
using support::get;
using support::Service;

// A statement file's text as the catalogue joins its lines.
std::string statement(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    for (std::string line; std::getline(in, line);) text += " " + line;
    return text;
}

// The tables whose every row a listing answers: a scan is all they can do.
const std::set<std::string> whole_table_listings = {"initializer", "batchtrack", "batchlog", "sqlite_master"};

TEST(ListingPlans, NoListingOrDeleteScansATableAnIndexCouldServe) {
    Service service;
    ASSERT_EQ(get("/initializers/json").status, 200);
    std::size_t planned = 0;
    for (const auto& entry : fs::recursive_directory_iterator(service.root() / "share/sql")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".sql" || !(name.starts_with("get_") || name.starts_with("delete_"))) continue;
        ++planned;
        const auto plan = support::query(service.database(), "EXPLAIN QUERY PLAN" + statement(entry.path()));
        ASSERT_FALSE(plan.empty()) << entry.path();
        for (const auto& step : plan) {
            std::smatch scan;
            const std::string detail = step.back();
            if (std::regex_search(detail, scan, std::regex(R"(^SCAN (\w+))"))) {
                EXPECT_TRUE(whole_table_listings.count(scan[1].str()))
                    << fs::relative(entry.path(), service.root()) << ": " << detail;
            }
        }
    }
    EXPECT_GE(planned, 25u);
}

std::vector<std::string> index_names(const fs::path& database) {
    std::vector<std::string> names;
    for (const auto& row : support::query(database, "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                                    "NOT LIKE 'sqlite_%' ORDER BY name")) {
        names.push_back(row[0]);
    }
    return names;
}

// An earlier version made the tables without indexes, and the statements'
// year without its NOT NULL; starting the service adds the indexes and a rule
// in its place, and keeps every row.
TEST(ListingPlans, AnEarlierVersionsDatabaseGetsItsIndexesAtStartUp) {
    std::vector<std::string> created;
    {
        Service fresh;
        ASSERT_EQ(get("/initializers/json").status, 200);
        created = index_names(fresh.database());
    }
    ASSERT_EQ(created.size(), 14u);

    Service service({.prepare = [](const fs::path& root) {
        const fs::path folder = root / "share/sql/sqlite3/tallybrook/initializer";
        for (const char* table : {"initializer", "batchtrack", "batchlog", "account_item", "journal_description",
                                  "journal", "journal_closed", "general_ledger", "financial_statement"}) {
            auto create = statement(folder / ("create_table_" + std::string(table) + ".sql"));
            const std::string required_year = "year INTEGER NOT NULL";
            if (std::string(table) == "financial_statement") {
                create.replace(create.find(required_year), required_year.size(), "year INTEGER");
            }
            support::sql(root / "var/tallybrook.db",
                         create + "; INSERT INTO initializer (table_name) VALUES ('" + table + "')");
        }
        support::sql(root / "var/tallybrook.db",
                     "INSERT INTO account_item (year, code, name, category, color) VALUES "
                     "(2024, 100, 'cash', 1, '#a0b1c2'), (2024, 100, 'dup', 2, '#a0b1c2'), (2025, 5, 'x', 0, '#000000');"
                     "INSERT INTO journal (date, debit_account_code, debit_money, credit_account_code, credit_money, "
                     "journal_description_id, journal_description, valid, always_on) VALUES "
                     "('2024-05-06 07:08:09', 100, 5, 7, 5, 0, 'kept', 1, 0)");
    }});
    EXPECT_EQ(index_names(service.database()), created);
    EXPECT_EQ(support::query(service.database(), "SELECT count(*) FROM account_item")[0][0], "3");
    const auto items = get("/account_items/json?year=2024");
    ASSERT_EQ(items.status, 200);
    EXPECT_EQ(items.json().size(), 2u);
    EXPECT_EQ(get("/journals/json?year=2024").json()[0]["debit_account_name"], "cash");

    // A statement row of no closing would get no year: refused, as in a new database.
    EXPECT_EQ(support::send("POST", "/financial_statements/json", support::financial_statement(7, 3, 100, "orphan", 1))
                  .status,
              500);
    EXPECT_EQ(support::query(service.database(), "SELECT count(*) FROM financial_statement")[0][0], "0");
}

// Another program stored bytes that are not UTF-8: each ill-formed sequence
// is answered as U+FFFD, in the JSON listing and on the page, and the stored
// bytes stay as they are.
TEST(ListingPlans, StoredBytesThatAreNotUtf8AreAnsweredAsReplacementCharacters) {
    Service service;
    ASSERT_EQ(get("/initializers/json").status, 200);
    ASSERT_EQ(support::send("POST", "/account_items/json", support::account_item(0, 2024, 100, "x", 1, "#a0b1c2")).status,
              200);
    // "a", an overlong "/", "あ", a lone 0xFF, "<": then a cut-off "あ".
    support::sql(service.database(), "UPDATE account_item SET name = CAST(X'61C0AFE38182FF3C' AS TEXT), "
                                     "color = CAST(X'E381' AS TEXT)");
    const std::string r = "\xEF\xBF\xBD";

    const auto listing = get("/account_items/json?year=2024");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, "[{\"category\":1,\"code\":100,\"color\":\"" + r + "\",\"id\":1,\"name\":\"a" + r + r +
                                "\xE3\x81\x82" + r + "<\",\"year\":2024}]");

    const auto page = get("/account_items?year=2024");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<td>a" + r + r + "\xE3\x81\x82" + r + "&lt;</td>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<td>" + r + "</td>"), std::string::npos);

    EXPECT_EQ(support::query(service.database(), "SELECT hex(name), hex(color) FROM account_item")[0],
              (std::vector<std::string>{"61C0AFE38182FF3C", "E381"}));
}

}  // namespace
