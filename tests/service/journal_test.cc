// Journal entries, their copy into the next year and the purge of invalid
// ones, over HTTP against the running service.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using support::compact;
using support::count;
using support::get;
using support::is_datetime;
using support::journal_entry;
using support::send;

// Takes the value by copy and returns it changed, so nested calls build variants of an entry
// without touching the original.
Json::Value with(Json::Value value, const std::string& key, Json::Value member) {
    value[key] = std::move(member);
    return value;
}

// The body of the copy and purge routes: only the year of its date (and, for
// the copy, the description name) counts.
Json::Value year_request(const std::string& date, const std::string& description_name = "") {
    // A whole journal entry is built because the copy and purge routes validate the full entry,
    // refusing an incomplete one with 400 like the write routes do.
    return with(journal_entry(date, 1, 2, 3, 4, 5, "ignored", true, true), "journal_description_name",
                description_name);
}

Json::Value listing(const std::string& year) { return support::listing("/journals/json?year=" + year); }

class Journals : public support::InitializedService {
protected:
    void account_item(unsigned year, unsigned code, const std::string& name, unsigned category) {
        post("/account_items/json", support::account_item(0, year, code, name, category, "#000000"));
    }
    void description(unsigned year, const std::string& name, const std::string& classify) {
        post("/journal_descriptions/json", support::journal_description(0, 0, year, 1, name, classify, "#000000"));
    }
};

using JournalCopy = Journals;
using JournalPurge = Journals;

// Every case goes through POST, PUT and DELETE, and each method must give the same status and an
// empty body; at the end the 2024 listing must hold one row per accepted case.
TEST_F(Journals, WriteRoutesAcceptOnlyWholeValidEntries) {
    const Json::Value base = journal_entry("2024-03-15 10:30:00", 100, 500, 400, 500, 1, "sale");
    Json::Value without_updated_at = base;
    without_updated_at.removeMember("updated_at");
    Json::Value without_id = base;
    without_id.removeMember("id");
    const struct {
        const char* name;
        Json::Value body;
        int status;
    } cases[] = {
        {"whole entry", base, 200},
        {"extra member", with(base, "note", "kept out"), 200},
        {"negative and zero money", with(with(base, "debit_money", -500), "credit_money", 0), 200},
        {"date without range test", with(base, "date", "2024-02-30 25:61:61"), 200},
        {"no updated_at", without_updated_at, 400},
        {"no id", without_id, 400},
        {"negative id", with(base, "id", -1), 400},
        {"valid as number", with(base, "valid", 1), 400},
        {"always_on as text", with(base, "always_on", "true"), 400},
        {"money beyond int", with(base, "debit_money", Json::Value(Json::Int64(2147483648LL))), 400},
        {"code as text", with(base, "credit_account_code", "400"), 400},
        {"one-digit month", with(base, "date", "2024-3-15 10:30:00"), 400},
        {"date without time", with(base, "date", "2024-03-15"), 400},
        {"T between date and time", with(base, "date", "2024-03-15T10:30:00"), 400},
        {"blank after date", with(base, "date", "2024-03-15 10:30:00 "), 400},
        {"array body", Json::Value(Json::arrayValue), 400},
        {"null body", Json::Value(), 400},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(method);
            auto reply = send(method, "/journals/json", c.body);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, "");
        }
        for (const char* path : {"/journals/copy/json", "/journals/invalid/json"}) {
            // Only refused bodies are sent to the copy and purge routes, since an accepted one
            // would add or remove journal rows and break the final count.
            if (c.status == 200) continue;
            SCOPED_TRACE(path);
            // The copy route is reached by POST, the purge route by DELETE.
            EXPECT_EQ(send(path == std::string("/journals/copy/json") ? "POST" : "DELETE", path, c.body).status, 400);
        }
        if (c.status == 200) ++accepted;
    }
    // A whole valid entry sent with a text/plain Content-Type is refused.
    EXPECT_EQ(support::http(support::service_port, "POST", "/journals/json", compact(base),
                            {{"Content-Type", "text/plain"}})
                  .status,
              400);
    // Four cases are accepted, so four rows are expected here; the accepted date 2024-02-30 still
    // counts as year 2024.
    EXPECT_EQ(listing("2024").size(), static_cast<unsigned>(accepted));
}

TEST_F(Journals, CreateListChangeDelete) {
    // Without a year both the JSON route and the page refuse with 400, while a year that is not a
    // number gets the empty listing "null".
    EXPECT_EQ(get("/journals/json").status, 400);
    EXPECT_EQ(get("/journals").status, 400);
    EXPECT_EQ(get("/journals/json?year=2024").body, "null");
    EXPECT_EQ(get("/journals/json?year=abc").body, "null");

    account_item(2024, 100, "cash", 1);
    account_item(2024, 400, "sales", 4);
    description(2024, "shop", "income");
    // The entry is posted with id 42 but listed with id 1, so the posted id is not kept.
    post("/journals/json",
         with(journal_entry("2024-03-15 10:30:00", 100, 500, 400, 500, 1, "sale", true, true), "id", 42));

    // Flags read back as booleans, updated_at is the database's, names are joined in.
    auto reply = get("/journals/json?year=2024");
    ASSERT_EQ(reply.status, 200);
    // The regex captures the updated_at value, checks it as a datetime, then replaces it with "T"
    // so the rest of the body can be compared exactly, members in sorted key order.
    const std::regex stamp(R"re("updated_at":"([^"]*)")re");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(reply.body, found, stamp)) << reply.body;
    EXPECT_TRUE(is_datetime(found[1].str())) << found[1].str();
    EXPECT_EQ(std::regex_replace(reply.body, stamp, R"("updated_at":"T")"),
              R"([{"always_on":true,"credit_account_category":4,"credit_account_code":400,)"
              R"("credit_account_name":"sales","credit_money":500,"date":"2024-03-15 10:30:00",)"
              R"("debit_account_category":1,"debit_account_code":100,"debit_account_name":"cash",)"
              R"("debit_money":500,"id":1,"journal_description":"sale","journal_description_classify":"income",)"
              R"("journal_description_id":1,"journal_description_name":"shop","updated_at":"T","valid":true}])");

    auto page = get("/journals?year=2024");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>journal</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>journal_description_classify</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>sales</td>"), std::string::npos);
    // One stored entry gives exactly one table row on the page.
    EXPECT_EQ(count(page.body, "<tr>"), 1u);

    // PUT binds the nine stored values and the id; the joined ones are ignored.
    Json::Value changed = journal_entry("2025-01-02 03:04:05", 400, -7, 100, 7, 1, "refund", false, false);
    changed["id"] = 1;
    changed["debit_account_name"] = "ignored";
    ASSERT_EQ(send("PUT", "/journals/json", changed).status, 200);
    EXPECT_EQ(get("/journals/json?year=2024").body, "null");
    auto moved = listing("2025");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["id"].asUInt(), 1u);
    EXPECT_EQ(moved[0]["debit_account_code"].asUInt(), 400u);
    EXPECT_EQ(moved[0]["debit_money"].asInt(), -7);
    EXPECT_EQ(moved[0]["debit_account_name"].asString(), "");  // no 2025 items
    EXPECT_EQ(moved[0]["journal_description"].asString(), "refund");
    EXPECT_FALSE(moved[0]["valid"].asBool());
    // Checking isBool as well shows the flag is sent as a JSON boolean, not as 0.
    EXPECT_TRUE(moved[0]["valid"].isBool());
    EXPECT_TRUE(is_datetime(moved[0]["updated_at"].asString()));

    // A PUT for an id that does not exist still answers 200 and changes nothing.
    EXPECT_EQ(send("PUT", "/journals/json", with(changed, "id", 99)).status, 200);
    Json::Value only_id;
    only_id["id"] = 1;
    // A body holding only the id is no whole entry, so DELETE refuses it.
    EXPECT_EQ(send("DELETE", "/journals/json", only_id).status, 400);
    EXPECT_EQ(send("DELETE", "/journals/json", with(changed, "id", 99)).status, 200);
    EXPECT_EQ(listing("2025").size(), 1u);
    // Every member except the id differs from the stored row, yet the row is deleted: only the id
    // selects it.
    EXPECT_EQ(
        send("DELETE", "/journals/json", with(journal_entry("1999-01-01 00:00:00", 0, 0, 0, 0, 0, ""), "id", 1)).status,
        200);
    EXPECT_EQ(get("/journals/json?year=2025").body, "null");
}

// Account codes repeat in every renewed year, and may repeat within one: each
// entry is still listed once, named after the item of its own year.
TEST_F(Journals, ListingShowsEachEntryOnceWithItsOwnYearsNames) {
    account_item(2024, 100, "cash 2024", 1);
    account_item(2024, 400, "sales 2024", 4);
    account_item(2025, 100, "cash 2025", 2);
    account_item(2025, 400, "sales 2025", 5);
    // A second 2024 item with code 100 exists, yet the listing below still gives the 2024 entry
    // once, with the name "cash 2024" and category 1.
    account_item(2024, 100, "cash again", 3);
    description(2024, "shop", "income");
    description(2025, "shop", "income");
    post("/journals/json", journal_entry("2024-05-01 09:00:00", 100, 10, 400, 10, 1, "first"));
    // Debit code 999 and description id 77 match nothing, so the listing gives empty names,
    // category 0 and an empty classify for them.
    post("/journals/json", journal_entry("2024-06-01 09:00:00", 999, 20, 400, 20, 77, "no item, no description"));
    post("/journals/json", journal_entry("2025-05-01 09:00:00", 100, 30, 400, 30, 2, "next year"));

    auto year_2024 = listing("2024");
    ASSERT_EQ(year_2024.size(), 2u);
    EXPECT_EQ(year_2024[0]["journal_description"].asString(), "first");
    EXPECT_EQ(year_2024[0]["debit_account_name"].asString(), "cash 2024");
    EXPECT_EQ(year_2024[0]["debit_account_category"].asUInt(), 1u);
    EXPECT_EQ(year_2024[0]["credit_account_name"].asString(), "sales 2024");
    EXPECT_EQ(year_2024[0]["credit_account_category"].asUInt(), 4u);
    EXPECT_EQ(year_2024[0]["journal_description_name"].asString(), "shop");
    EXPECT_EQ(year_2024[1]["journal_description"].asString(), "no item, no description");
    EXPECT_EQ(year_2024[1]["debit_account_name"].asString(), "");
    EXPECT_EQ(year_2024[1]["debit_account_category"].asUInt(), 0u);
    EXPECT_EQ(year_2024[1]["credit_account_name"].asString(), "sales 2024");
    EXPECT_EQ(year_2024[1]["journal_description_name"].asString(), "");
    EXPECT_EQ(year_2024[1]["journal_description_classify"].asString(), "");

    auto year_2025 = listing("2025");
    ASSERT_EQ(year_2025.size(), 1u);
    EXPECT_EQ(year_2025[0]["debit_account_name"].asString(), "cash 2025");
    EXPECT_EQ(year_2025[0]["credit_account_category"].asUInt(), 5u);

    auto page = get("/journals?year=2024");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(count(page.body, "<tr>"), 2u);
}

TEST_F(JournalCopy, CopiesTheYearsEntriesUnderOneDescriptionIntoTheNextYear) {
    // The two descriptions get ids 1 and 2; only entries with id 1 in 2024, "march" and "leap
    // day", are copied, while "other description" and the 2023 entry are not.
    description(2024, "売上", "income");
    description(2024, "other", "cost");
    post("/journals/json", journal_entry("2024-03-15 10:30:00", 100, 500, 400, 500, 1, "march", true, true));
    post("/journals/json", journal_entry("2024-02-29 13:45:10", 110, -20, 410, 20, 1, "leap day", false, false));
    post("/journals/json", journal_entry("2024-04-01 00:00:00", 100, 1, 400, 1, 2, "other description"));
    post("/journals/json", journal_entry("2023-12-31 23:59:59", 100, 1, 400, 1, 1, "year before"));

    // The request's date only picks the year 2024; the time and day do not matter.
    auto reply = send("POST", "/journals/copy/json", year_request("2024-06-30 12:00:00", "売上"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");

    // The copy logs its select, not the insert it repeats.
    EXPECT_NE(service.standard_output().find("AND description.name = ?2"), std::string::npos);

    auto copies = listing("2025");
    ASSERT_EQ(copies.size(), 2u);
    const auto& leap = copies[0];
    const auto& march = copies[1];
    // Copies keep month and day, take the next year and a time of 00:00:00; 2025-02-29 is kept
    // even though 2025 has no such day.
    EXPECT_EQ(leap["date"].asString(), "2025-02-29 00:00:00");
    EXPECT_EQ(march["date"].asString(), "2025-03-15 00:00:00");
    // The copy of "march" comes back not valid even though the original was valid, while always_on
    // is carried over from each original.
    EXPECT_FALSE(march["valid"].asBool());
    EXPECT_TRUE(march["always_on"].asBool());
    EXPECT_FALSE(leap["always_on"].asBool());
    EXPECT_EQ(march["debit_account_code"].asUInt(), 100u);
    EXPECT_EQ(march["debit_money"].asInt(), 500);
    EXPECT_EQ(march["credit_account_code"].asUInt(), 400u);
    EXPECT_EQ(march["credit_money"].asInt(), 500);
    EXPECT_EQ(march["journal_description_id"].asUInt(), 1u);
    EXPECT_EQ(march["journal_description_name"].asString(), "売上");
    EXPECT_EQ(march["journal_description"].asString(), "march");
    EXPECT_EQ(leap["debit_money"].asInt(), -20);
    EXPECT_EQ(leap["credit_account_code"].asUInt(), 410u);
    const std::set<unsigned> ids{copies[0]["id"].asUInt(), copies[1]["id"].asUInt()};
    // The four posted entries took ids 1 to 4, so the two copies get 5 and 6.
    EXPECT_EQ(ids, (std::set<unsigned>{5, 6}));
    // The three 2024 originals are left in place.
    EXPECT_EQ(listing("2024").size(), 3u);

    // Nothing marks what was copied: the same request copies again.
    ASSERT_EQ(send("POST", "/journals/copy/json", year_request("2024-01-01 00:00:00", "売上")).status, 200);
    EXPECT_EQ(listing("2025").size(), 4u);

    // A year or name that selects nothing copies nothing.
    EXPECT_EQ(send("POST", "/journals/copy/json", year_request("2022-01-01 00:00:00", "売上")).status, 200);
    EXPECT_EQ(send("POST", "/journals/copy/json", year_request("2024-01-01 00:00:00", "none")).status, 200);
    // Year 2023 keeps its single entry and 2025 stays at four.
    EXPECT_EQ(listing("2023").size(), 1u);
    EXPECT_EQ(listing("2025").size(), 4u);
}

TEST_F(JournalCopy, FailingRowLeavesNoCopyBehind) {
    description(2024, "shop", "income");

    // A 9999 entry copies into the five-digit year 10000, which a copy of
    // year 1000 then selects but cannot date.
    post("/journals/json", journal_entry("1000-05-05 10:00:00", 100, 1, 400, 1, 1, "fine"));
    post("/journals/json", journal_entry("9999-01-01 10:00:00", 100, 1, 400, 1, 1, "last year"));
    // The first copy turns the 9999 entry into a year 10000 copy, which the 1000 listing then
    // returns alongside the year 1000 entry.
    ASSERT_EQ(send("POST", "/journals/copy/json", year_request("9999-01-01 00:00:00", "shop")).status, 200);
    ASSERT_EQ(listing("1000").size(), 2u);
    // The copy fails with 500 and year 1001 stays empty, so the row that could be dated was not
    // kept either.
    EXPECT_EQ(send("POST", "/journals/copy/json", year_request("1000-01-01 00:00:00", "shop")).status, 500);
    EXPECT_EQ(get("/journals/json?year=1001").body, "null");
    // The service's output must show the failed check.
    EXPECT_NE(service.standard_output().find(",92):[CHECK BOOLEAN] FALSE"), std::string::npos);

    // The database refuses the second row's insert.
    post("/journals/json", journal_entry("2030-01-01 10:00:00", 100, 1, 400, 1, 1, "fine"));
    post("/journals/json", journal_entry("2030-02-01 10:00:00", 100, 1, 400, 1, 1, "refused"));
    // The trigger aborts only the insert of the second row, whose description is 'refused'; the
    // first, "fine", would insert without it.
    execute("CREATE TRIGGER refuse_copy BEFORE INSERT ON journal WHEN NEW.journal_description = 'refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The whole copy answers 500 and 2031 stays empty, so the first row's insert did not survive
    // the second's failure.
    EXPECT_EQ(send("POST", "/journals/copy/json", year_request("2030-01-01 00:00:00", "shop")).status, 500);
    EXPECT_EQ(get("/journals/json?year=2031").body, "null");

    // The service goes on writing afterwards.
    execute("DROP TRIGGER refuse_copy");
    // With the trigger dropped the same copy succeeds and both rows reach 2031.
    EXPECT_EQ(send("POST", "/journals/copy/json", year_request("2030-01-01 00:00:00", "shop")).status, 200);
    EXPECT_EQ(listing("2031").size(), 2u);
}

TEST_F(JournalPurge, DeletesTheYearsInvalidEntriesOnly) {
    // Two 2024 entries are marked invalid, one of them with always_on set; the 2025 invalid entry
    // lies outside the purged year.
    post("/journals/json", journal_entry("2024-01-01 00:00:00", 100, 1, 400, 1, 1, "kept valid", true));
    post("/journals/json", journal_entry("2024-02-01 00:00:00", 100, 1, 400, 1, 1, "purged", false));
    post("/journals/json", journal_entry("2024-03-01 00:00:00", 100, 1, 400, 1, 1, "purged too", false, true));
    post("/journals/json", journal_entry("2025-01-01 00:00:00", 100, 1, 400, 1, 1, "other year", false));

    // The request's own flags and texts do not matter, only its year.
    auto reply = send("DELETE", "/journals/invalid/json", year_request("2024-12-31 23:59:59"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto left = listing("2024");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["journal_description"].asString(), "kept valid");
    EXPECT_EQ(listing("2025").size(), 1u);

    // Purging again finds nothing invalid left and still answers 200.
    EXPECT_EQ(send("DELETE", "/journals/invalid/json", year_request("2024-12-31 23:59:59")).status, 200);
    EXPECT_EQ(listing("2024").size(), 1u);
}

}  // namespace
