// A statement rewritten so that an index serves it selects what its earlier
// text selected, on awkward data.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;

// Reads a shipped SQL file from share/sql/sqlite3, three directories above this source file. Lines
// are joined with spaces so tokens on adjacent lines stay apart. A missing file gives an empty
// string, not an error.
std::string shipped(const std::string& relative) {
    const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path() / "share/sql/sqlite3";
    std::ifstream in(root / relative);
    std::string text;
    for (std::string line; std::getline(in, line);) text += " " + line;
    return text;
}

// The year's entries that the reset deletes: by the prefix "YEAR-" of the date.
TEST(RewrittenSql, ResetDeletesTheSameEntriesAsThePrefixTest) {
    // Compares the date's first length+1 bytes with the year plus '-': for "2024", "2024-01-01
    // 00:00:00" matches through "2024-", while "20240-01-01" and "2024x01" do not.
    const std::string earlier = "DELETE FROM journal WHERE substr(date, 1, length(?1) + 1) = ?1 || '-'";
    const std::string now = shipped("tallybrook/renewal/delete_journals.sql");
    // Catches a file that failed to load, which shipped reports only as empty text.
    ASSERT_NE(now.find("DELETE FROM journal"), std::string::npos);

    std::string pattern = (fs::temp_directory_path() / "rewritten_sql_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern names the directory it created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path database = fs::path(pattern) / "test.db";
    support::sql(database, "CREATE TABLE journal (id INTEGER PRIMARY KEY, date TEXT NOT NULL);"
                           "CREATE INDEX journal_date ON journal (date)");
    // Dates on the edge of each year's prefix: exact prefixes, a missing or wrong separator,
    // leading zeros, years of one to five digits, non-ASCII text after or before the dash, and a
    // leading space.
    const std::vector<std::string> dates = {
        "2024-01-01 00:00:00", "2024-", "2024", "202", "", "2024x01", "20240-01-01", "2024.01", "2024,01",
        "2025-01-01 00:00:00", "0202-03-04 00:00:00", "202-03-04", "5-01-01", "50-01-01", "10000-01-01",
        "1000-01-01", "0-01-01", "2024-\xE3\x81\x82", "\xE3\x81\x82-01", " 2024-01-01",
    };
    // Some years are prefixes of others: "202" of "2024" and of "2025-…", and "0" of "0202".
    // "4294967295" is longer than any stored year, so in each case only an exact year-and-dash
    // prefix may be deleted.
    for (const auto& year : {"2024", "202", "5", "0", "10000", "1000", "0202", "2025", "4294967295"}) {
        SCOPED_TRACE(year);
        // Ids that survive the delete, one list per statement, compared at the end.
        std::vector<std::vector<std::string>> kept[2];
        int which = 0;
        for (const auto& text : {earlier, now}) {
            // A scratch file: nothing needs to reach the disk.
            std::string refill = "PRAGMA synchronous = OFF; DELETE FROM journal;";
            for (std::size_t i = 0; i < dates.size(); ++i) {
                std::string hex;
                // Each date is inserted as a hex blob cast to TEXT, so its exact bytes, non-ASCII
                // ones included, are stored with no quoting.
                for (unsigned char c : dates[i]) {
                    static const char* digits = "0123456789ABCDEF";
                    hex += digits[c >> 4];
                    hex += digits[c & 15];
                }
                refill += "INSERT INTO journal (id, date) VALUES (" + std::to_string(i) + ", CAST(X'" + hex +
                          "' AS TEXT));";
            }
            // The table is emptied and refilled before each statement so that both start from the
            // same rows.
            support::sql(database, refill);
            std::string statement = text;
            // Every ?1 becomes the year as a quoted literal; none of the years contains a quote,
            // so no escaping is needed.
            for (std::size_t at; (at = statement.find("?1")) != std::string::npos;)
                statement.replace(at, 2, std::string("'") + year + "'");
            support::sql(database, "PRAGMA synchronous = OFF;" + statement);
            kept[which++] = support::query(database, "SELECT id FROM journal ORDER BY id");
        }
        EXPECT_EQ(kept[1], kept[0]);
    }
    fs::remove_all(pattern);
}

// The journal listing: each entry's debit and credit account is the item of
// the entry's year with that code and the smallest id, as the per-entry
// lookup of the earlier text found it; the names of the year's items are
// gathered once instead.
TEST(RewrittenSql, JournalListingAnswersWhatThePerEntryLookupAnswered) {
    // The earlier text finds each account with a correlated subquery. It takes the smallest id
    // among the items of the entry's year, where the year is the date's first four characters cast
    // to an integer. So "0202" and "202" both look up year 202, and "abcd" or "" look up year 0.
    const std::string earlier =
        "SELECT j.id AS id, j.date AS date, j.debit_account_code AS debit_account_code, "
        "COALESCE(debit.name, '') AS debit_account_name, COALESCE(debit.category, 0) AS debit_account_category, "
        "j.debit_money AS debit_money, j.credit_account_code AS credit_account_code, "
        "COALESCE(credit.name, '') AS credit_account_name, COALESCE(credit.category, 0) AS credit_account_category, "
        "j.credit_money AS credit_money, j.journal_description_id AS journal_description_id, "
        "COALESCE(description.name, '') AS journal_description_name, "
        "COALESCE(description.classify, '') AS journal_description_classify, "
        "j.journal_description AS journal_description, j.valid AS valid, j.always_on AS always_on, "
        "j.updated_at AS updated_at "
        "FROM journal AS j "
        "LEFT JOIN account_item AS debit ON debit.id = ("
        "SELECT min(a.id) FROM account_item AS a "
        "WHERE a.year = CAST(substr(j.date, 1, 4) AS INTEGER) AND a.code = j.debit_account_code) "
        "LEFT JOIN account_item AS credit ON credit.id = ("
        "SELECT min(a.id) FROM account_item AS a "
        "WHERE a.year = CAST(substr(j.date, 1, 4) AS INTEGER) AND a.code = j.credit_account_code) "
        "LEFT JOIN journal_description AS description ON description.id = j.journal_description_id "
        "WHERE substr(j.date, 1, 4) = ?1 ORDER BY j.date, j.id";
    const std::string now = shipped("tallybrook/journal/get_journals.sql");

    std::string pattern = (fs::temp_directory_path() / "rewritten_sql_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path database = fs::path(pattern) / "test.db";
    std::string schema;
    // The real tables and indexes from the initializer files, each followed by ';' so they run as
    // one script.
    for (const char* file : {"create_table_account_item.sql", "create_table_journal_description.sql",
                             "create_table_journal.sql", "create_index_account_item_year_text.sql",
                             "create_index_account_item_year_code.sql", "create_index_journal_year.sql",
                             "create_index_journal_date.sql"}) {
        schema += shipped(std::string("tallybrook/initializer/") + file) + ";";
    }
    // Duplicate codes (the smallest id wins, whatever the insertion order),
    // codes of another year only, years written "0202", "202" and "0",
    // missing descriptions, a code 0, dates shorter than a year.
    support::sql(database, schema +
        "INSERT INTO account_item (id, year, code, name, category, color) VALUES "
        "(5, 2024, 100, 'cash b', 1, '#000000'), (3, 2024, 100, 'cash a', 2, '#000000'), "
        "(4, 2024, 200, 'bank', 0, '#000000'), (9, 2023, 300, 'old only', 3, '#000000'), "
        "(10, 202, 100, 'year 202', 4, '#000000'), (11, 202, 100, 'year 202 later', 5, '#000000'), "
        "(12, 0, 0, 'year 0', 1, '#000000'), (13, 2024, 0, 'code 0', 2, '#000000'), "
        "(14, 2024, 400, '', 0, '#000000');"
        "INSERT INTO journal_description (id, prev_id, year, rank, name, classify, color) VALUES "
        "(1, 0, 2024, 0, 'sales', 'income', '#000000');"
        "INSERT INTO journal (id, date, debit_account_code, debit_money, credit_account_code, credit_money, "
        "journal_description_id, journal_description, valid, always_on) VALUES "
        "(1, '2024-03-01 00:00:00', 100, 5, 200, 5, 1, 'a', 1, 0), "
        "(2, '2024-01-01 00:00:00', 300, 5, 999, 5, 7, 'b', 0, 1), "
        "(3, '2024-01-01 00:00:00', 0, 5, 400, 5, 0, 'c', 1, 1), "
        "(4, '0202-05-05 00:00:00', 100, 1, 100, 1, 1, 'd', 1, 0), "
        "(5, '202', 100, 1, 0, 1, 1, 'e', 1, 0), "
        "(6, '0', 0, 1, 0, 1, 1, 'f', 1, 0), "
        "(7, '2023-12-31 23:59:59', 300, 1, 100, 1, 1, 'g', 1, 0), "
        "(8, '', 0, 1, 0, 1, 1, 'h', 1, 0), "
        "(9, 'abcd-01-01', 0, 1, 0, 1, 1, 'i', 1, 0)");
    // The filter compares text with the date's first four characters. So "0202" and "202" select
    // different entries, "" selects only the entry with an empty date, and " 202" and "2025"
    // select none.
    for (const auto& year : {"2024", "2023", "0202", "202", "0", "", "abcd", "2025", " 202"}) {
        SCOPED_TRACE(year);
        std::vector<std::vector<std::string>> answers[2];
        int which = 0;
        for (const auto& text : {earlier, now}) {
            std::string statement = text;
            for (std::size_t at; (at = statement.find("?1")) != std::string::npos;)
                statement.replace(at, 2, std::string("'") + year + "'");
            // The category's typeof is added as a column so that a change in its storage type
            // shows up even where the compared text would look the same.
            answers[which++] = support::query(database, "SELECT *, typeof(debit_account_category) FROM (" +
                                                            statement + ")");
        }
        EXPECT_EQ(answers[1], answers[0]);
        // For 2024 the entries are 2 and 3 (both on 2024-01-01, ordered by id), then 1. So row 2
        // is entry 1, whose debit code 100 has items 5 and 3 in 2024, and 3 must win.
        if (std::string(year) == "2024") {
            ASSERT_EQ(answers[0].size(), 3u);
            EXPECT_EQ(answers[0][2][3], "cash a");  // the smaller id of two items with one code
        }
    }
    fs::remove_all(pattern);
}

}  // namespace
