// Year closing, general ledgers and financial statements over HTTP against
// the running service.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using support::body_with;
using support::Case;
using support::compact;
using support::count;
using support::financial_statement;
using support::get;
using support::is_datetime;
using support::journal_closed;
using support::send;
using support::send_text;

// The body with every database-made "created_at" replaced by "T", once each
// was seen to be a date-time.
std::string without_stamps(const std::string& body) {
    // The capture stops at the first quote, so each stamp's value is taken alone even inside a
    // compact array.
    const std::regex stamp(R"re("created_at":"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), stamp), end; it != end; ++it) {
        // Each stamp is checked before masking, so a malformed one fails here although the masked
        // comparison would pass.
        EXPECT_TRUE(is_datetime((*it)[1].str())) << body;
    }
    return std::regex_replace(body, stamp, R"("created_at":"T")");
}

using support::general_ledger;

// Fixture over the initialized service with helpers that read the database directly rather than
// through the routes.
class Closing : public support::InitializedService {
protected:
    // How many rows of table satisfy condition.
    int rows(const std::string& table, const std::string& condition = "1") {
        // table and condition are spliced into the SQL text as given; the default condition "1"
        // counts every row.
        const auto found =
            support::query(service.database(), "SELECT count(*) FROM " + table + " WHERE " + condition);
        // count(*) yields one row even on an empty table, so an empty result means the query
        // returned nothing, and -1 keeps that apart from any real count.
        return found.empty() ? -1 : std::stoi(found[0][0]);
    }

    // Posts each case's body to path and expects its status; returns how
    // many were accepted.
    int post_cases(const std::string& path, const Json::Value& base, const std::vector<Case>& cases) {
        return static_cast<int>(support::send_cases("POST", path, base, cases).size());
    }
};

using JournalClosed = Closing;
using GeneralLedgers = Closing;
using FinancialStatements = Closing;

// year must be 1000 to 9999; closed_off must be a JSON boolean, neither 1 nor a string; created_at
// must have the shape 'YYYY-MM-DD HH:MM:SS', while month 13, day 45 and hour 99 pass, so only the
// shape is checked. Five cases are accepted: 1000, 9999, that stamp, id 4294967295 and the extra
// note.
TEST_F(JournalClosed, PostAcceptsOnlyValidClosings) {
    const std::vector<Case> cases = {
        {"year", "999", 400},
        {"year", "1000", 200},
        {"year", "9999", 200},
        {"year", "10000", 400},
        {"year", "\"2024\"", 400},
        {"year", "-2024", 400},
        {"closed_off", "1", 400},
        {"closed_off", "\"false\"", 400},
        {"created_at", "\"2024-13-45 99:99:99\"", 200},
        {"created_at", "\"2024-12-31\"", 400},
        {"created_at", "\"2024-12-31T23:59:59\"", 400},
        {"id", "", 400},
        {"id", "4294967295", 200},
        {"created_at", "", 400},
        {"note", "\"logged only\"", 200},
    };
    const int accepted = post_cases("/journal_closed/json", journal_closed(2024, false), cases);
    // One row per accepted case, and, by the next check, no row for a refused year.
    EXPECT_EQ(rows("journal_closed"), accepted);
    EXPECT_EQ(rows("journal_closed", "year NOT IN (1000, 2024, 9999)"), 0);
    // Here an empty body joins the array and the cut-off object; the count after them shows they
    // stored nothing.
    support::expect_malformed_bodies_refused("POST", "/journal_closed/json", {"", "[1]", "{\"year\":"},
                                             compact(journal_closed(2024, false)));
    EXPECT_EQ(rows("journal_closed"), accepted);
}

// Money is a signed 32-bit integer: -100 and 0 pass, 1.5 and 2147483648 (2^31) do not;
// account_code may not be negative, while account_category 99 passes; date and created_at are
// checked for shape only. Six cases are accepted, id 0 among them.
TEST_F(GeneralLedgers, PostAndDeleteAcceptOnlyWholeValidRows) {
    const std::vector<Case> cases = {
        {"debit_money", "-100", 200},
        {"credit_money", "0", 200},
        {"debit_money", "1.5", 400},
        {"debit_money", "2147483648", 400},
        {"credit_money", "\"100\"", 400},
        {"account_code", "-1", 400},
        {"account_category", "99", 200},
        {"account_name", "\"\"", 200},
        {"date", "\"2024-13-01 99:00:00\"", 200},
        {"date", "\"2024-03-01\"", 400},
        {"created_at", "\"2024/12/31 23:59:59\"", 400},
        {"corresponed_account_code", "", 400},
        {"corresponed_account_name", "", 400},
        {"corresponed_account_category", "", 400},
        {"id", "", 400},
        {"created_at", "", 400},
        {"id", "0", 200},
    };
    const Json::Value base = general_ledger(1, "2024-03-01 10:00:00", 100, "cash", 500, 0);
    const int accepted = post_cases("/general_ledgers/json", base, cases);
    EXPECT_EQ(rows("general_ledger"), accepted);

    // The correctly spelled keys under another spelling are missing keys.
    const struct {
        const char* right;
        const char* wrong;
    } spellings[] = {
        {"corresponed_account_code", "corresponding_account_code"},
        {"corresponed_account_name", "corresponded_account_name"},
        {"corresponed_account_category", "corresponed_category"},
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.wrong);
        Json::Value respelled = base;
        // The value moves to the misspelled key and the right key is removed, so only the key's
        // name differs from base.
        respelled[spelling.wrong] = respelled[spelling.right];
        respelled.removeMember(spelling.right);
        EXPECT_EQ(send("POST", "/general_ledgers/json", respelled).status, 400);
        // DELETE refuses the same bodies POST refuses.
        EXPECT_EQ(send("DELETE", "/general_ledgers/json", respelled).status, 400);
    }

    // DELETE wants the same whole row: every refused body stays refused.
    for (const auto& c : cases) {
        // Only refused cases are replayed against DELETE.
        if (c.status == 200) continue;
        // body_with builds the same text POST was sent, and send_text sends it as it is.
        const std::string body = body_with(base, c.key, c.raw);
        SCOPED_TRACE(body);
        EXPECT_EQ(send_text("DELETE", "/general_ledgers/json", body).status, 400);
    }
    // None of these DELETEs, nor the misspelled ones, removed a row.
    EXPECT_EQ(rows("general_ledger"), accepted);
}

// financial_category stops at 5; money is a signed 32-bit integer where 12.0 counts as integral
// and passes; year must be 1000 to 9999; created_at is checked for shape only. Nine cases are
// accepted.
TEST_F(FinancialStatements, PostAcceptsOnlyValidRows) {
    const std::vector<Case> cases = {
        {"year", "1000", 200},
        {"year", "9999", 200},
        {"year", "999", 400},
        {"year", "10000", 400},
        {"year", "\"2024\"", 400},
        {"created_at", "\"2024-03-31 00:00:00\"", 200},
        {"created_at", "\"2024-13-45 99:99:99\"", 200},
        {"created_at", "\"2024-03-31\"", 400},
        {"created_at", "\"2024/03/31 00:00:00\"", 400},
        {"created_at", "\"2024-03-31T00:00:00\"", 400},
        {"financial_category", "5", 200},
        {"financial_category", "6", 400},
        {"money", "-500", 200},
        {"money", "2147483647", 200},
        {"money", "2147483648", 400},
        {"money", "12.5", 400},
        {"money", "\"12\"", 400},
        {"money", "12.0", 200},
        {"id", "", 400},
        {"year", "", 400},
        {"created_at", "", 400},
        {"note", "\"not stored\"", 200},
    };
    // Closing 1, for 2024, must exist before any statement for journal_closed_id 1 can be stored.
    post("/journal_closed/json", journal_closed(2024, false));
    const int accepted = post_cases("/financial_statements/json", financial_statement(1, 3, 100, "cash", 7), cases);
    EXPECT_EQ(rows("financial_statement"), accepted);
    // 12.0 was stored as the integer 12, in exactly one row.
    EXPECT_EQ(rows("financial_statement", "money = 12"), 1);
    // Every accepted row is the closing's year, whatever year the body gave.
    EXPECT_EQ(rows("financial_statement", "year = 2024"), accepted);
}

TEST_F(JournalClosed, RoundTrip) {
    // Without a year both routes refuse with 400, the JSON one with an empty body.
    EXPECT_EQ(get("/journal_closed/json").status, 400);
    EXPECT_EQ(get("/journal_closed/json").body, "");
    EXPECT_EQ(get("/journal_closed").status, 400);
    EXPECT_EQ(get("/journal_closed/json?year=2024").body, "null");

    Json::Value body = journal_closed(2024, true);
    // An id and an extra member are sent; neither shows in the listing.
    body["id"] = 77;
    body["note"] = "extra member";
    auto reply = send("POST", "/journal_closed/json", body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");

    // The id and created_at are the database's, not the body's.
    auto listing = get("/journal_closed/json?year=2024");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("content-type").rfind("application/json", 0), 0u);
    // closed_off comes back as the boolean true.
    EXPECT_EQ(without_stamps(listing.body), R"([{"closed_off":true,"created_at":"T","id":1,"year":2024}])");
    // Posting the same year again adds a second row rather than replacing the first.
    post("/journal_closed/json", journal_closed(2024, false));
    EXPECT_FALSE(get("/journal_closed/json?year=2024").json()[1]["closed_off"].asBool());
    // isBool makes sure false is not read back as 0.
    EXPECT_TRUE(get("/journal_closed/json?year=2024").json()[1]["closed_off"].isBool());
    // An empty, non-numeric or blank-padded year matches no closing.
    for (const char* query : {"year=", "year=abc", "year=2024%20"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(get(std::string("/journal_closed/json?") + query).body, "null");
    }

    auto page = get("/journal_closed?year=2024");
    ASSERT_EQ(page.status, 200);
    // The page title is written as jorunal_closed.
    EXPECT_NE(page.body.find("<title>jorunal_closed</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>closed_off</td>"), std::string::npos);
    // Two rows, one per closing of 2024.
    EXPECT_EQ(count(page.body, "<tr>"), 2u);
}

// The closing logs its insert and the payload; a closed year also logs each
// delete before it runs.
TEST_F(JournalClosed, LogsItsStatementsAndPayload) {
    // Counts matches in everything the service has written so far, so each count is cumulative
    // across both posts.
    auto logged = [&](const std::string& part) { return count(service.standard_output(), part); };
    post("/journal_closed/json", journal_closed(2023, false));
    // eventually retries the check, so a log line written after the reply still counts.
    EXPECT_TRUE(support::eventually([&] { return logged("INFO  INSERT INTO journal_closed") == 1; }));
    // An open year deletes nothing.
    EXPECT_EQ(logged("INFO  DELETE FROM general_ledger"), 0u);

    Json::Value body = journal_closed(2024, true);
    body["note"] = "seen in the log";
    post("/journal_closed/json", body);
    EXPECT_TRUE(support::eventually([&] { return logged("INFO  DELETE FROM financial_statement") == 1; }));
    // Two inserts in all, one per post, and one ledger delete for the closed year.
    EXPECT_EQ(logged("INFO  INSERT INTO journal_closed"), 2u);
    EXPECT_EQ(logged("INFO  DELETE FROM general_ledger"), 1u);
    // The note shows three times: in the payload logged with the insert and again before each of
    // the two deletes.
    EXPECT_EQ(logged("\"note\" : \"seen in the log\""), 3u);
}

TEST_F(GeneralLedgers, RoundTrip) {
    // These routes take journal_closed_id; a year alone is refused just like no query.
    EXPECT_EQ(get("/general_ledgers/json").status, 400);
    EXPECT_EQ(get("/general_ledgers/json?year=2024").status, 400);
    EXPECT_EQ(get("/general_ledgers").status, 400);
    EXPECT_EQ(get("/general_ledgers/json?journal_closed_id=1").body, "null");

    Json::Value body = general_ledger(1, "2024-03-01 10:00:00", 100, "現金", -500, 300);
    body["id"] = 42;
    post("/general_ledgers/json", body);
    post("/general_ledgers/json", general_ledger(1, "2024-01-15 09:00:00", 110, "bank", 1, 2));
    // Closing 2's row must not show in closing 1's listing.
    post("/general_ledgers/json", general_ledger(2, "2024-01-01 00:00:00", 120, "other closing", 1, 2));

    // Listed by date; the id and created_at are the database's.
    auto listing = get("/general_ledgers/json?journal_closed_id=1");
    ASSERT_EQ(listing.status, 200);
    ASSERT_EQ(listing.json().size(), 2u);
    // bank, dated 2024-01-15, comes before the 2024-03-01 row though posted after it.
    EXPECT_EQ(listing.json()[0]["account_name"].asString(), "bank");
    // The corresponed_* members and journal_description come from the general_ledger helper, not
    // from its arguments; the negative debit is kept.
    EXPECT_EQ(without_stamps(compact(listing.json()[1])),
              R"({"account_category":1,"account_code":100,"account_name":"現金","corresponed_account_category":4,)"
              R"("corresponed_account_code":400,"corresponed_account_name":"sales","created_at":"T",)"
              R"("credit_money":300,"date":"2024-03-01 10:00:00","debit_money":-500,"id":1,"journal_closed_id":1,)"
              R"("journal_description":"shop"})");
    // A non-numeric id selects nothing, so the body is null.
    EXPECT_EQ(get("/general_ledgers/json?journal_closed_id=abc").body, "null");

    auto page = get("/general_ledgers?journal_closed_id=1");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>general ledger</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>corresponed_account_category</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>現金</td>"), std::string::npos);
    // Two rows for closing 1; the other closing's row is left out.
    EXPECT_EQ(count(page.body, "<tr>"), 2u);

    // POST logs neither its statement nor its payload.
    EXPECT_EQ(count(service.standard_output(), "INFO  INSERT INTO general_ledger"), 0u);
    EXPECT_EQ(count(service.standard_output(), "\"account_name\" : \"bank\""), 0u);
}

// Every row stored at the given moment goes, whichever closing it belongs to.
TEST_F(GeneralLedgers, DeleteGoesByCreatedAt) {
    post("/general_ledgers/json", general_ledger(1, "2024-01-01 00:00:00", 100, "first", 1, 0));
    post("/general_ledgers/json", general_ledger(1, "2024-01-02 00:00:00", 100, "second", 2, 0));
    post("/general_ledgers/json", general_ledger(2, "2024-01-03 00:00:00", 100, "third", 3, 0));
    // Rows 1 and 3, of closings 1 and 2, now share one stamp; row 2 is one second later.
    execute("UPDATE general_ledger SET created_at = '2024-06-01 12:00:00' WHERE id IN (1, 3);"
            "UPDATE general_ledger SET created_at = '2024-06-01 12:00:01' WHERE id = 2");

    // Closing 9, the old date, the names and id 2 select no rows; only created_at does.
    Json::Value body = general_ledger(9, "1999-01-01 00:00:00", 0, "ignored", 0, 0);
    body["id"] = 2;
    body["created_at"] = "2024-06-01 12:00:00";
    auto reply = send("DELETE", "/general_ledgers/json", body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // Rows 1 and 3 are gone although the body named id 2, which stays.
    EXPECT_EQ(rows("general_ledger"), 1);
    EXPECT_EQ(rows("general_ledger", "id = 2"), 1);
    EXPECT_TRUE(support::eventually(
        [&] { return count(service.standard_output(), "INFO  DELETE FROM general_ledger WHERE created_at") == 1; }));

    body["created_at"] = "2030-01-01 00:00:00";
    // A stamp no row has deletes nothing and is still a 200.
    EXPECT_EQ(send("DELETE", "/general_ledgers/json", body).status, 200);
    EXPECT_EQ(rows("general_ledger"), 1);
}

TEST_F(FinancialStatements, RoundTrip) {
    // Like the ledger routes, these want journal_closed_id, not a year.
    EXPECT_EQ(get("/financial_statements/json").status, 400);
    EXPECT_EQ(get("/financial_statements/json?year=2024").status, 400);
    EXPECT_EQ(get("/financial_statements").status, 400);
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=1").body, "null");

    post("/journal_closed/json", journal_closed(2023, false));
    post("/journal_closed/json", journal_closed(2024, false));
    // A statement for closing 2, the 2024 closing.
    Json::Value body = financial_statement(2, 4, 400, "売上", -1200);
    body["id"] = 9;
    post("/financial_statements/json", body);
    post("/financial_statements/json", financial_statement(2, 3, 100, "cash", 1200));
    post("/financial_statements/json", financial_statement(1, 3, 100, "cash 2023", 5));

    // The year is the closing's, id and created_at the database's.
    auto listing = get("/financial_statements/json?journal_closed_id=2");
    ASSERT_EQ(listing.status, 200);
    ASSERT_EQ(listing.json().size(), 2u);
    // Rows for closing 2 come in posting order, so 売上 with money -1200 is first.
    EXPECT_EQ(without_stamps(compact(listing.json()[0])),
              R"({"account_code":400,"account_name":"売上","created_at":"T","financial_category":4,"id":1,)"
              R"("journal_closed_id":2,"money":-1200,"year":2024})");
    // Closing 1's statement takes that closing's 2023.
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=1").json()[0]["year"].asUInt(), 2023u);
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=abc").body, "null");

    auto page = get("/financial_statements?journal_closed_id=2");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>financial statement</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>financial_category</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>売上</td>"), std::string::npos);
    EXPECT_EQ(count(page.body, "<tr>"), 2u);
    // A closing with no rows gives a page with no row.
    EXPECT_EQ(count(get("/financial_statements?journal_closed_id=7").body, "<tr>"), 0u);

    // A row for a closing that does not exist would have no year: the
    // database refuses it and nothing is stored.
    const auto orphan = send("POST", "/financial_statements/json", financial_statement(7, 3, 100, "orphan", 1));
    EXPECT_EQ(orphan.status, 500);
    EXPECT_EQ(orphan.body, "");
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=7").body, "null");
    // Three rows: the two of closing 2 and the one of closing 1.
    EXPECT_EQ(rows("financial_statement"), 3);

    // POST logs neither its statement nor its payload.
    EXPECT_EQ(count(service.standard_output(), "INFO  INSERT INTO financial_statement"), 0u);
    EXPECT_EQ(count(service.standard_output(), "\"account_name\" : \"cash\""), 0u);
}

TEST_F(Closing, RoutesNotOfferedAnswer501) {
    const struct {
        const char* method;
        const char* path;
    } routes[] = {
        {"PUT", "/journal_closed/json"},       {"DELETE", "/journal_closed/json"},
        {"PUT", "/general_ledgers/json"},      {"PUT", "/financial_statements/json"},
        {"DELETE", "/financial_statements/json"},
    };
    // One closing and one statement exist, so a route that did act on a valid body would change
    // the counts below.
    post("/journal_closed/json", journal_closed(2024, false));
    post("/financial_statements/json", financial_statement(1, 3, 100, "cash", 1));
    const std::string valid_bodies[] = {compact(journal_closed(2024, true)),
                                        compact(financial_statement(1, 3, 100, "cash", 1)),
                                        compact(general_ledger(1, "2024-01-01 00:00:00", 1, "x", 1, 1))};
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        // Empty, cut-off and valid bodies alike get an empty 501, whatever the body holds.
        for (const std::string& body : {std::string(), std::string("{\"year\":"), valid_bodies[0], valid_bodies[1],
                                        valid_bodies[2]}) {
            auto reply = send_text(route.method, route.path, body);
            EXPECT_EQ(reply.status, 501);
            EXPECT_EQ(reply.body, "");
        }
    }
    // Nothing was written or deleted: one closing, one statement, no ledger row.
    EXPECT_EQ(rows("journal_closed"), 1);
    EXPECT_EQ(rows("financial_statement"), 1);
    EXPECT_EQ(rows("general_ledger"), 0);
}

// Closing a year clears the ledger and statement rows of every closing of
// that year and leaves the other years' rows.
TEST_F(Closing, ClosedYearLosesItsLedgersAndStatements) {
    post("/journal_closed/json", journal_closed(2023, false));  // id 1
    post("/journal_closed/json", journal_closed(2024, false));  // id 2
    // Each of the two closings gets two ledger rows and two statements: four of each.
    for (unsigned id : {1u, 2u}) {
        post("/general_ledgers/json", general_ledger(id, "2024-01-01 00:00:00", 100, "cash", 1, 0));
        post("/general_ledgers/json", general_ledger(id, "2024-02-01 00:00:00", 400, "sales", 0, 1));
        post("/financial_statements/json", financial_statement(id, 3, 100, "cash", 1));
        post("/financial_statements/json", financial_statement(id, 4, 400, "sales", 1));
    }

    // Left open, a year keeps everything.
    post("/journal_closed/json", journal_closed(2024, false));
    EXPECT_EQ(rows("general_ledger"), 4);
    EXPECT_EQ(rows("financial_statement"), 4);
    // The open 2024 post added a third closing and deleted nothing.
    EXPECT_EQ(rows("journal_closed"), 3);

    post("/journal_closed/json", journal_closed(2024, true));
    EXPECT_EQ(rows("journal_closed"), 4);
    // Only the new row is closed; the earlier 2024 rows stay open.
    EXPECT_EQ(rows("journal_closed", "year = 2024 AND closed_off = 1"), 1);
    // Closing 2 was left open, yet its rows go because its year was closed.
    EXPECT_EQ(get("/general_ledgers/json?journal_closed_id=2").body, "null");
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=2").body, "null");
    // The 2023 rows stay.
    EXPECT_EQ(get("/general_ledgers/json?journal_closed_id=1").json().size(), 2u);
    EXPECT_EQ(get("/financial_statements/json?journal_closed_id=1").json().size(), 2u);

    // A year without rows closes as well.
    post("/journal_closed/json", journal_closed(2030, true));
    // Only closing 1's two rows of each kind remain; 2030 had none to clear.
    EXPECT_EQ(rows("general_ledger"), 2);
    EXPECT_EQ(rows("financial_statement"), 2);
}

// The closing row and its deletions commit together: a failing delete leaves
// neither the row nor the ledger rows deleted before it.
TEST_F(Closing, FailingClosingLeavesNothing) {
    post("/journal_closed/json", journal_closed(2024, false));
    post("/general_ledgers/json", general_ledger(1, "2024-01-01 00:00:00", 100, "cash", 1, 0));
    post("/financial_statements/json", financial_statement(1, 3, 100, "cash", 1));
    // The trigger aborts any delete from financial_statement, so the closing fails after its
    // ledger delete has run.
    execute("CREATE TRIGGER refuse_delete BEFORE DELETE ON financial_statement "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto reply = send("POST", "/journal_closed/json", journal_closed(2024, true));
    // The failure is answered with an empty 500.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    // Neither the new closing row nor the ledger deletion remains.
    EXPECT_EQ(rows("journal_closed"), 1);
    EXPECT_EQ(rows("general_ledger"), 1);
    EXPECT_EQ(rows("financial_statement"), 1);
    // The trigger's message reaches the output.
    EXPECT_TRUE(support::output_has(service, "refused"));

    // The service goes on writing afterwards.
    execute("DROP TRIGGER refuse_delete");
    post("/journal_closed/json", journal_closed(2024, true));
    // With the trigger gone the same closing succeeds and clears both tables.
    EXPECT_EQ(rows("journal_closed"), 2);
    EXPECT_EQ(rows("general_ledger"), 0);
    EXPECT_EQ(rows("financial_statement"), 0);
}

}  // namespace
