// Account items and journal descriptions over HTTP against the running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using support::account_item;
using support::Case;
using support::get;
using support::journal_description;
using support::send;

using AccountItems = support::InitializedService;
using JournalDescriptions = support::InitializedService;

// Bodies that are not a JSON object, or not declared as JSON, on every write route.
void expect_malformed_bodies_refused(const std::string& path) {
    // Each write method gets the same three bodies: an array, a bare number and an object cut off
    // after its first key; the trailing well-formed object is left for the case of a body not
    // declared as JSON.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        support::expect_malformed_bodies_refused(method, path, {"[1, 2]", "42", "{\"id\":"}, "{\"id\":1}");
    }
}

// Each case replaces one member of base with its raw JSON text and expects the status. The pairs
// mark the bounds: category 5 passes and 6 does not; color must be '#' and exactly six lowercase
// hex digits with no blank; year must be a non-negative integral number, so 2024.0 passes and
// 2024.5 fails; an empty raw text is refused for every key.
TEST_F(AccountItems, PostAcceptsOnlyValidItems) {
    const Json::Value base = account_item(0, 2024, 100, "cash", 1, "#a0b1c2");
    const std::vector<Case> cases = {
        {"category", "5", 200},
        {"category", "6", 400},
        {"color", "\"#a0b1c2\"", 200},
        {"color", "\"#A0B1C2\"", 400},
        {"color", "\"a0b1c2\"", 400},
        {"color", "\"#a0b1c\"", 400},
        {"color", "\"#a0b1c2d\"", 400},
        {"color", "\" #a0b1c2\"", 400},
        {"color", "\"#a0b1g2\"", 400},
        {"id", "", 400},
        {"id", "\"5\"", 400},
        {"id", "4294967295", 200},
        {"year", "2024.0", 200},
        {"year", "-1", 400},
        {"year", "\"2024\"", 400},
        {"year", "2024.5", 400},
        {"code", "null", 400},
        {"name", "\"\"", 200},
        {"name", "7", 400},
        {"note", "\"not stored\"", 200},
    };
    // The returned cases are the accepted ones, six of the twenty here: category 5, the valid
    // color, id 4294967295, year 2024.0, the empty name and the extra note.
    const auto accepted = support::send_cases("POST", "/account_items/json", base, cases);
    expect_malformed_bodies_refused("/account_items/json");

    // Every accepted body is stored once under 2024, the one sent as 2024.0 included.
    auto listing = get("/account_items/json?year=2024");
    ASSERT_EQ(listing.status, 200);
    // Six accepted cases give six rows; the malformed bodies sent afterwards must have added none.
    EXPECT_EQ(listing.json().size(), accepted.size());
    for (const auto& item : listing.json()) {
        EXPECT_EQ(item["year"].asUInt(), 2024u);
        EXPECT_FALSE(item.isMember("note"));
    }
}

TEST_F(AccountItems, CreateListChangeDelete) {
    // A listing without a year is a 400 with an empty body, while a year with no rows is a 200
    // whose body is the JSON null, not an empty array.
    EXPECT_EQ(get("/account_items/json").status, 400);
    EXPECT_EQ(get("/account_items/json").body, "");
    EXPECT_EQ(get("/account_items/json?year=2024").body, "null");

    ASSERT_EQ(send("POST", "/account_items/json", account_item(999, 2024, 100, "cash", 1, "#a0b1c2")).status, 200);
    // Same code and name as the first item; only the year, 2025, keeps the two apart in the
    // listings and the deletes below.
    ASSERT_EQ(send("POST", "/account_items/json", account_item(0, 2025, 100, "cash", 1, "#a0b1c2")).status, 200);
    // Each write logs its statement and the payload it binds from.
    EXPECT_NE(service.standard_output().find("INFO  INSERT INTO account_item"), std::string::npos);
    // The logged payload is the styled JSON of the body as sent, so it still carries 999 although
    // the row gets another id.
    EXPECT_NE(service.standard_output().find("\"id\" : 999"), std::string::npos);

    // The id is the database's, not the body's; members in the JSON library's key order.
    auto listing = get("/account_items/json?year=2024");
    ASSERT_EQ(listing.status, 200);
    // rfind from position 0 can only match at the start, so this asserts the content type begins
    // with application/json, whatever parameters follow.
    EXPECT_EQ(listing.header("content-type").rfind("application/json", 0), 0u);
    EXPECT_EQ(listing.body, R"([{"category":1,"code":100,"color":"#a0b1c2","id":1,"name":"cash","year":2024}])");

    // The query value is bound unchecked; what is no stored year selects nothing.
    for (const char* query : {"year=", "year=abc", "year=2024;"}) {
        SCOPED_TRACE(query);
        auto reply = get(std::string("/account_items/json?") + query);
        // Unlike a request with no year key at all, which is a 400, any value under the key is a
        // 200 with null.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "null");
    }

    // PUT finds the row by id 1 and replaces code, name, category and color; category 0 is in
    // range.
    ASSERT_EQ(send("PUT", "/account_items/json", account_item(1, 2024, 110, "bank", 0, "#ffffff")).status, 200);
    EXPECT_EQ(get("/account_items/json?year=2024").body,
              R"([{"category":0,"code":110,"color":"#ffffff","id":1,"name":"bank","year":2024}])");
    // The 2025 row keeps its old name, so the PUT touched only id 1.
    EXPECT_EQ(get("/account_items/json?year=2025").json()[0]["name"].asString(), "cash");

    // Ids that no row has change nothing and are still answered 200.
    EXPECT_EQ(send("PUT", "/account_items/json", account_item(77, 2024, 1, "x", 0, "#000000")).status, 200);
    // Neither write changes a row, as the counts that follow show.
    EXPECT_EQ(send("DELETE", "/account_items/json", account_item(77, 2024, 1, "x", 0, "#000000")).status, 200);

    // DELETE wants the whole valid item but goes by its id alone.
    Json::Value only_id;
    only_id["id"] = 1;
    // An id-only body is refused before anything is deleted, as is a whole item whose category 6
    // is out of range; the count of 1 next shows the row survived both.
    EXPECT_EQ(send("DELETE", "/account_items/json", only_id).status, 400);
    EXPECT_EQ(send("DELETE", "/account_items/json", account_item(1, 2024, 110, "bank", 6, "#ffffff")).status, 400);
    EXPECT_EQ(get("/account_items/json?year=2024").json().size(), 1u);
    // Year, code, name, category and color all differ from the stored row, yet id 1 is enough to
    // delete it.
    auto deleted = send("DELETE", "/account_items/json", account_item(1, 1999, 5, "other", 3, "#123456"));
    EXPECT_EQ(deleted.status, 200);
    // A successful DELETE answers with an empty body.
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(get("/account_items/json?year=2024").body, "null");
    // The 2025 row is untouched by the delete of id 1.
    EXPECT_EQ(get("/account_items/json?year=2025").json().size(), 1u);
}

TEST_F(AccountItems, PageListsTheYearsRows) {
    ASSERT_EQ(send("POST", "/account_items/json", account_item(0, 2024, 100, "cash", 1, "#a0b1c2")).status, 200);
    ASSERT_EQ(send("POST", "/account_items/json", account_item(0, 2024, 400, "sales", 4, "#0000ff")).status, 200);
    ASSERT_EQ(send("POST", "/account_items/json", account_item(0, 2025, 500, "rent", 2, "#00ff00")).status, 200);

    // The page, like its JSON route, refuses a request without a year.
    EXPECT_EQ(get("/account_items").status, 400);
    auto page = get("/account_items?year=2024");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u);
    EXPECT_NE(page.body.find("<title>account items</title>"), std::string::npos);
    // The page carries the JSON route's address, host and port included, in a value attribute.
    EXPECT_NE(page.body.find("value=\"http://localhost:5555/account_items/json\""), std::string::npos);
    for (const char* caption : {"id", "year", "code", "name", "category", "color"})
        EXPECT_NE(page.body.find(std::string("<td>") + caption + "</td>"), std::string::npos) << caption;
    EXPECT_NE(page.body.find("<td>cash</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>#0000ff</td>"), std::string::npos);
    // Two '<tr>' strings for the two 2024 rows, and no trace of the 2025 'rent' row.
    EXPECT_EQ(support::count(page.body, "<tr>"), 2u);
    EXPECT_EQ(page.body.find("rent"), std::string::npos);

    auto empty = get("/account_items?year=1999");
    ASSERT_EQ(empty.status, 200);
    // A year with no rows still gets a 200 page, just with no row in it.
    EXPECT_EQ(empty.body.find("<tr>"), std::string::npos);
}

// The color rule is the one account items keep; rank takes the whole range 0 to 4294967295 but not
// -1; prev_id must be present and numeric, so true is refused; classify may be empty but must be a
// string. Five cases are accepted, so the listing must then hold exactly five rows.
TEST_F(JournalDescriptions, PostAcceptsOnlyValidDescriptions) {
    const Json::Value base = journal_description(0, 0, 2024, 1, "sales", "income", "#a0b1c2");
    const std::vector<Case> cases = {
        {"color", "\"#a0b1c2\"", 200},
        {"color", "\"#A0B1C2\"", 400},
        {"color", "\"a0b1c2\"", 400},
        {"color", "\"#a0b1c\"", 400},
        {"color", "\"#a0b1c2d\"", 400},
        {"color", "\" #a0b1c2\"", 400},
        {"rank", "0", 200},
        {"rank", "4294967295", 200},
        {"rank", "-1", 400},
        {"id", "", 400},
        {"prev_id", "", 400},
        {"prev_id", "true", 400},
        {"classify", "\"\"", 200},
        {"classify", "2024", 400},
        {"year", "2024.0", 200},
    };
    const auto accepted = support::send_cases("POST", "/journal_descriptions/json", base, cases);
    expect_malformed_bodies_refused("/journal_descriptions/json");
    EXPECT_EQ(get("/journal_descriptions/json?year=2024").json().size(), accepted.size());
}

TEST_F(JournalDescriptions, CreateListChangeDelete) {
    EXPECT_EQ(get("/journal_descriptions/json").status, 400);
    EXPECT_EQ(get("/journal_descriptions/json?year=2024").body, "null");

    // Posted with id 5 and prev_id 7: the listing shows id 1 from the database and prev_id 7 as
    // sent.
    ASSERT_EQ(send("POST", "/journal_descriptions/json", journal_description(5, 7, 2024, 3, "sales", "income", "#a0b1c2"))
                  .status,
              200);
    EXPECT_EQ(get("/journal_descriptions/json?year=2024").body,
              R"([{"classify":"income","color":"#a0b1c2","id":1,"name":"sales","prev_id":7,"rank":3,"year":2024}])");

    // prev_id is required on PUT but keeps what the row was created with.
    Json::Value changed = journal_description(1, 9, 2024, 0, "売上", "収益", "#ffffff");
    changed.removeMember("prev_id");
    // Without prev_id the PUT is refused and nothing changes.
    EXPECT_EQ(send("PUT", "/journal_descriptions/json", changed).status, 400);
    changed["prev_id"] = 9;
    ASSERT_EQ(send("PUT", "/journal_descriptions/json", changed).status, 200);
    auto listing = get("/journal_descriptions/json?year=2024").json();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["prev_id"].asUInt(), 7u);
    // Rank, name and classify take the new values, and the non-ASCII text comes back intact.
    EXPECT_EQ(listing[0]["rank"].asUInt(), 0u);
    EXPECT_EQ(listing[0]["name"].asString(), "売上");
    EXPECT_EQ(listing[0]["classify"].asString(), "収益");

    auto page = get("/journal_descriptions?year=2024");
    ASSERT_EQ(page.status, 200);
    // This page's heading is an uppercase H1 element, and prev_id is one of its captions.
    EXPECT_NE(page.body.find("<H1>journal description</H1>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>prev_id</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>売上</td>"), std::string::npos);

    // A PUT for id 8, which no row has, is still a 200.
    EXPECT_EQ(send("PUT", "/journal_descriptions/json", journal_description(8, 0, 2024, 0, "x", "", "#000000")).status,
              200);
    Json::Value only_id;
    only_id["id"] = 1;
    // An id-only body is refused, so the row count stays 1.
    EXPECT_EQ(send("DELETE", "/journal_descriptions/json", only_id).status, 400);
    EXPECT_EQ(get("/journal_descriptions/json?year=2024").json().size(), 1u);
    // The delete matches id 1 though every other member differs from the stored row.
    EXPECT_EQ(send("DELETE", "/journal_descriptions/json", journal_description(1, 0, 1999, 0, "", "", "#000000")).status,
              200);
    EXPECT_EQ(get("/journal_descriptions/json?year=2024").body, "null");
    // Repeating the delete on the now empty table is still a 200.
    EXPECT_EQ(send("DELETE", "/journal_descriptions/json", journal_description(1, 0, 1999, 0, "", "", "#000000")).status,
              200);
}

}  // namespace
