// Opening a year from the previous one and resetting a year, over HTTP
// against the running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using support::get;
using support::send;
using support::send_text;

// Wraps the given value under "year"; it takes a Json::Value so that a test can pass any year,
// including 0, the same way.
Json::Value year_body(Json::Value year) {
    Json::Value body;
    body["year"] = std::move(year);
    return body;
}

// Seeds its rows through the service's own JSON routes, so what a test reads back went through the
// same handlers. It uses execute only to add and drop database triggers that force failures.
class Renewal : public support::InitializedService {
protected:
    void account_item(unsigned year, unsigned code, const std::string& name, unsigned category,
                      const std::string& color) {
        post("/account_items/json", support::account_item(0, year, code, name, category, color));
    }
    void description(unsigned year, unsigned rank, const std::string& name, const std::string& classify,
                     const std::string& color) {
        post("/journal_descriptions/json", support::journal_description(0, 0, year, rank, name, classify, color));
    }
    // Only the date and text vary; the five numeric fields are always 1, so the reset test tells
    // its entries apart by date alone.
    void entry(const std::string& date, const std::string& text) {
        post("/journals/json", support::journal_entry(date, 1, 1, 1, 1, 1, text));
    }
    // Records an open closing of year and returns its id.
    unsigned closing(unsigned year) {
        // Records a closing of year marked open, with a fixed timestamp.
        const auto body = support::journal_closed(year, false, "2000-01-01 00:00:00");
        EXPECT_EQ(send("POST", "/journal_closed/json", body).status, 200);
        const auto listed = list("/journal_closed/json?year=" + std::to_string(year));
        // Takes the id of the last row listed for the year, or 0 if the listing is empty. A failed
        // post then still yields a value, while the EXPECT above records the failure.
        return listed.empty() ? 0 : listed[listed.size() - 1]["id"].asUInt();
    }
    // Money and category vary; the remaining arguments are fixed. Category 3 rows are expected to
    // become debit openings and category 4 rows credit openings.
    void statement(unsigned journal_closed_id, unsigned category, unsigned code, const std::string& name, int money) {
        post("/financial_statements/json",
             support::financial_statement(journal_closed_id, category, code, name, money, 2000, "2000-01-01 00:00:00"));
    }

    Json::Value list(const std::string& target) { return support::listing(target); }
    Json::Value items(unsigned year) { return list("/account_items/json?year=" + std::to_string(year)); }
    Json::Value descriptions(unsigned year) { return list("/journal_descriptions/json?year=" + std::to_string(year)); }
    Json::Value journals(unsigned year) { return list("/journals/json?year=" + std::to_string(year)); }

    // Searches everything the service has written to its standard output so far.
    bool logged(const std::string& text) { return support::output_has(service, text); }

    // A 2024 to renew from: two items, two descriptions, and statement rows
    // of every category; 2023 has rows of its own that must not be carried.
    void seed_2024() {
        // Items are posted with code 400 before code 100, and descriptions with rank 2 before rank
        // 1. The ordered listings checked later therefore do not just repeat insertion order.
        account_item(2024, 400, "売上", 4, "#222222");
        account_item(2024, 100, "現金", 1, "#111111");
        // The 2023 item and description exist only to show that renewing 2025 reads 2024 and
        // nothing older.
        account_item(2023, 900, "old", 0, "#000000");
        description(2024, 2, "bank", "cost", "#444444");
        description(2024, 1, "shop", "income", "#333333");
        description(2023, 1, "old", "old", "#000000");
        const unsigned closed_2024 = closing(2024);
        statement(closed_2024, 3, 100, "現金", 1500);
        statement(closed_2024, 4, 300, "資本金", 2500);
        // Categories 0, 1, 2 and 5 carry the money 77, which the test later checks is never
        // logged, so these rows are neither booked nor logged.
        for (unsigned category : {0u, 1u, 2u, 5u}) statement(closed_2024, category, 700 + category, "skipped", 77);
        // A 2023 closing with a category 3 row; it must not yield an opening entry for 2025.
        statement(closing(2023), 3, 100, "old", 11);
    }
};

TEST_F(Renewal, OpensTheYearFromThePreviousOne) {
    seed_2024();
    // Captured before the renewal so that each copy can be matched to its source by position and
    // prev_id.
    const auto old_descriptions = descriptions(2024);
    ASSERT_EQ(old_descriptions.size(), 2u);

    // The extra "note" field does not make the request fail; it only shows up in the log.
    auto reply = send("POST", "/renewal/json", [] {
        auto body = year_body(2025);
        body["note"] = "only logged";
        return body;
    }());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");

    // The items by code, without their old ids and year.
    const auto new_items = items(2025);
    ASSERT_EQ(new_items.size(), 2u);
    EXPECT_EQ(new_items[0]["code"].asUInt(), 100u);
    EXPECT_EQ(new_items[0]["name"].asString(), "現金");
    EXPECT_EQ(new_items[0]["category"].asUInt(), 1u);
    EXPECT_EQ(new_items[0]["color"].asString(), "#111111");
    EXPECT_EQ(new_items[1]["code"].asUInt(), 400u);
    EXPECT_EQ(new_items[1]["name"].asString(), "売上");
    EXPECT_EQ(new_items[1]["year"].asUInt(), 2025u);
    // Three items existed before the renewal, so an id above 3 shows the copy got a fresh id.
    EXPECT_GT(new_items[0]["id"].asUInt(), 3u);
    EXPECT_EQ(items(2024).size(), 2u);

    // The renewal description first (rank 0), then the copies, each naming
    // the description it came from; the new year stands in its classify.
    const auto new_descriptions = descriptions(2025);
    ASSERT_EQ(new_descriptions.size(), 3u);
    const auto& renewal = new_descriptions[0];
    EXPECT_EQ(renewal["name"].asString(), "年度更新");
    // The classify holds the new year written as decimal text; the name and the #505050 color are
    // fixed.
    EXPECT_EQ(renewal["classify"].asString(), "2025");
    EXPECT_EQ(renewal["color"].asString(), "#505050");
    EXPECT_EQ(renewal["rank"].asUInt(), 0u);
    EXPECT_EQ(renewal["prev_id"].asUInt(), 0u);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        const auto& copy = new_descriptions[i + 1];
        const auto& old = old_descriptions[i];
        EXPECT_EQ(copy["prev_id"].asUInt(), old["id"].asUInt());
        EXPECT_NE(copy["id"].asUInt(), old["id"].asUInt());
        EXPECT_EQ(copy["year"].asUInt(), 2025u);
        for (const char* key : {"rank", "name", "classify", "color"}) EXPECT_EQ(copy[key], old[key]) << key;
    }

    // One opening entry per statement row of category 3 (debit) or 4 (credit).
    const auto entries = journals(2025);
    // Only the two 2024 rows of category 3 and 4 produce entries. The rows of other categories and
    // the 2023 row produce none.
    ASSERT_EQ(entries.size(), 2u);
    const auto& debit = entries[0];
    const auto& credit = entries[1];
    for (const auto& entry : {debit, credit}) {
        EXPECT_EQ(entry["date"].asString(), "2025-01-01 00:00:00");
        EXPECT_EQ(entry["journal_description_id"].asUInt(), renewal["id"].asUInt());
        EXPECT_EQ(entry["journal_description_name"].asString(), "年度更新");
        EXPECT_FALSE(entry["valid"].asBool());
        EXPECT_FALSE(entry["always_on"].asBool());
    }
    // A debit opening takes the statement's code and money, leaves the credit side at zero, and
    // carries the statement's name as its text. The credit opening mirrors this.
    EXPECT_EQ(debit["debit_account_code"].asUInt(), 100u);
    EXPECT_EQ(debit["debit_money"].asInt(), 1500);
    EXPECT_EQ(debit["credit_account_code"].asUInt(), 0u);
    EXPECT_EQ(debit["credit_money"].asInt(), 0);
    EXPECT_EQ(debit["journal_description"].asString(), "現金");
    EXPECT_EQ(credit["debit_account_code"].asUInt(), 0u);
    EXPECT_EQ(credit["debit_money"].asInt(), 0);
    EXPECT_EQ(credit["credit_account_code"].asUInt(), 300u);
    EXPECT_EQ(credit["credit_money"].asInt(), 2500);
    EXPECT_EQ(credit["journal_description"].asString(), "資本金");

    // The handler logs the whole body; the coroutine the renewal description
    // it found and the carried statement rows only.
    EXPECT_TRUE(logged("\"note\" : \"only logged\""));
    EXPECT_TRUE(logged("\"classify\" : \"2025\""));
    EXPECT_TRUE(logged("\"money\" : 2500"));
    EXPECT_EQ(service.standard_output().find("\"money\" : 77"), std::string::npos);

    // Nothing guards a second run: it copies everything again and books
    // under its own renewal description.
    ASSERT_EQ(send("POST", "/renewal/json", year_body(2025)).status, 200);
    // Each run adds its own set. Items go from 2 to 4, descriptions from 3 to 6 (two rank-0
    // renewals lead the list), and entries from 2 to 4. The newest entries point at the second
    // renewal description.
    EXPECT_EQ(items(2025).size(), 4u);
    const auto twice = descriptions(2025);
    ASSERT_EQ(twice.size(), 6u);
    EXPECT_EQ(twice[1]["name"].asString(), "年度更新");
    const auto rebooked = journals(2025);
    ASSERT_EQ(rebooked.size(), 4u);
    EXPECT_EQ(rebooked[3]["journal_description_id"].asUInt(), twice[1]["id"].asUInt());
}

TEST_F(Renewal, YearZeroRenewsFromTheWrappedAroundYear) {
    // In 32-bit unsigned arithmetic 4294967295 is the year before 0, and renewing year 0 copies
    // this item from it.
    account_item(4294967295u, 100, "wrapped", 1, "#111111");
    ASSERT_EQ(send("POST", "/renewal/json", year_body(0)).status, 200);
    const auto carried = items(0);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0]["name"].asString(), "wrapped");
    // With nothing else to copy, the renewal description still stands alone.
    const auto described = descriptions(0);
    ASSERT_EQ(described.size(), 1u);
    // The only description is the renewal one, with "0" as its classify.
    EXPECT_EQ(described[0]["classify"].asString(), "0");
}

TEST_F(Renewal, BothRoutesTakeOnlyAnUnsignedYear) {
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {"{}", 400},
        {R"({"year":"2025"})", 400},
        {R"({"year":-1})", 400},
        {R"({"year":2025.5})", 400},
        {R"({"year":4294967296})", 400},
        {R"({"year":null})", 400},
        {R"({"years":2025})", 400},
        {"[2025]", 400},
        {"2025", 400},
        {R"({"year":)", 400},
    };
    // Each malformed or mistyped year is refused with 400 and an empty body on both routes.
    // 4294967296 is one past the 32-bit unsigned maximum.
    for (const char* path : {"/renewal/json", "/renewal/reset/json"}) {
        SCOPED_TRACE(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            auto reply = send_text("POST", path, c.body);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, "");
        }
        // A valid body is given as the reference that the malformed variants are built around.
        support::expect_malformed_bodies_refused("POST", path, {}, R"({"year":2025})");
    }
    // No refused request created anything.
    EXPECT_EQ(descriptions(2025).size(), 0u);

    // A whole number written as a real is the year itself.
    ASSERT_EQ(send_text("POST", "/renewal/json", R"({"year":2025.0})").status, 200);
    EXPECT_EQ(descriptions(2025).size(), 1u);
    // The reset removes the renewal description that the accepted real-valued year created.
    ASSERT_EQ(send_text("POST", "/renewal/reset/json", R"({"year":2025.0})").status, 200);
    EXPECT_EQ(descriptions(2025).size(), 0u);
}

TEST_F(Renewal, FailedRenewalLeavesNothingBehind) {
    seed_2024();

    // The database refuses the first opening entry, after every copy was made.
    execute("CREATE TRIGGER refuse_entry BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'entry refused'); END");
    // The trigger aborts only the journal insert, which comes after the items and descriptions are
    // copied. Finding no 2025 rows afterwards shows the copies were rolled back together with the
    // failed insert.
    auto reply = send("POST", "/renewal/json", year_body(2025));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(logged("entry refused"));
    EXPECT_EQ(items(2025).size(), 0u);
    EXPECT_EQ(descriptions(2025).size(), 0u);
    EXPECT_EQ(journals(2025).size(), 0u);
    execute("DROP TRIGGER refuse_entry");

    // The renewal description cannot be found again as rank 0: the check
    // refuses to book under the last description the search returned.
    execute("CREATE TRIGGER demote AFTER INSERT ON journal_description WHEN NEW.name = '年度更新' "
            "BEGIN UPDATE journal_description SET rank = 9 WHERE id = NEW.id; END");
    reply = send("POST", "/renewal/json", year_body(2025));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(logged("RenewalController.cc,108):[CHECK BOOLEAN] FALSE: {"));
    EXPECT_NE(service.standard_error().find("\"rank\" : 9"), std::string::npos) << service.standard_error();
    EXPECT_EQ(items(2025).size(), 0u);
    EXPECT_EQ(descriptions(2025).size(), 0u);
    EXPECT_EQ(journals(2025).size(), 0u);
    execute("DROP TRIGGER demote");

    // The service goes on renewing afterwards.
    ASSERT_EQ(send("POST", "/renewal/json", year_body(2025)).status, 200);
    EXPECT_EQ(items(2025).size(), 2u);
    EXPECT_EQ(descriptions(2025).size(), 3u);
    EXPECT_EQ(journals(2025).size(), 2u);
}

TEST_F(Renewal, ResetDeletesOnlyTheYearsEntriesItemsAndDescriptions) {
    // Both years get the same item and description, so the reset has to pick rows by year, not by
    // content.
    for (unsigned year : {2024u, 2025u}) {
        account_item(year, 100, "cash", 1, "#111111");
        description(year, 1, "shop", "income", "#333333");
    }
    // The last second of 2024 stays, while the first and last seconds of 2025 both go, so entries
    // are matched by the calendar year of their date.
    entry("2024-12-31 23:59:59", "kept");
    entry("2025-01-01 00:00:00", "gone");
    entry("2025-12-31 23:59:59", "gone too");
    const unsigned closed_2025 = closing(2025);
    statement(closed_2025, 3, 100, "cash", 5);

    // A failing delete leaves the year whole.
    execute("CREATE TRIGGER keep_items BEFORE DELETE ON account_item BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(send("POST", "/renewal/reset/json", year_body(2025)).status, 500);
    EXPECT_EQ(journals(2025).size(), 2u);
    EXPECT_EQ(items(2025).size(), 1u);
    execute("DROP TRIGGER keep_items");

    auto reply = send("POST", "/renewal/reset/json", year_body(2025));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(journals(2025).size(), 0u);
    EXPECT_EQ(items(2025).size(), 0u);
    EXPECT_EQ(descriptions(2025).size(), 0u);
    ASSERT_EQ(journals(2024).size(), 1u);
    EXPECT_EQ(items(2024).size(), 1u);
    EXPECT_EQ(descriptions(2024).size(), 1u);
    // Closing and statement rows are not the reset's.
    EXPECT_EQ(list("/journal_closed/json?year=2025").size(), 1u);
    EXPECT_EQ(list("/financial_statements/json?journal_closed_id=" + std::to_string(closed_2025)).size(), 1u);

    // Resetting a year that is already empty still answers 200.
    EXPECT_EQ(send("POST", "/renewal/reset/json", year_body(2025)).status, 200);
}

}  // namespace
