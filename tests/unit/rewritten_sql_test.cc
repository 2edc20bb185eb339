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

std::string shipped(const std::string& relative) {
    const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path() / "share/sql/sqlite3";
    std::ifstream in(root / relative);
    std::string text;
    for (std::string line; std::getline(in, line);) text += " " + line;
    return text;
}

// The year's entries that the reset deletes: by the prefix "YEAR-" of the date.
TEST(RewrittenSql, ResetDeletesTheSameEntriesAsThePrefixTest) {
    const std::string earlier = "DELETE FROM journal WHERE substr(date, 1, length(?1) + 1) = ?1 || '-'";
    const std::string now = shipped("tallybrook/renewal/delete_journals.sql");
    ASSERT_NE(now.find("DELETE FROM journal"), std::string::npos);

    std::string pattern = (fs::temp_directory_path() / "rewritten_sql_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path database = fs::path(pattern) / "test.db";
    support::sql(database, "CREATE TABLE journal (id INTEGER PRIMARY KEY, date TEXT NOT NULL);"
                           "CREATE INDEX journal_date ON journal (date)");
    const std::vector<std::string> dates = {
        "2024-01-01 00:00:00", "2024-", "2024", "202", "", "2024x01", "20240-01-01", "2024.01", "2024,01",
        "2025-01-01 00:00:00", "0202-03-04 00:00:00", "202-03-04", "5-01-01", "50-01-01", "10000-01-01",
        "1000-01-01", "0-01-01", "2024-\xE3\x81\x82", "\xE3\x81\x82-01", " 2024-01-01",
    };
    for (const auto& year : {"2024", "202", "5", "0", "10000", "1000", "0202", "2025", "4294967295"}) {
        SCOPED_TRACE(year);
        std::vector<std::vector<std::string>> kept[2];
        int which = 0;
        for (const auto& text : {earlier, now}) {
            std::string refill = "DELETE FROM journal;";
            for (std::size_t i = 0; i < dates.size(); ++i) {
                std::string hex;
                for (unsigned char c : dates[i]) {
                    static const char* digits = "0123456789ABCDEF";
                    hex += digits[c >> 4];
                    hex += digits[c & 15];
                }
                refill += "INSERT INTO journal (id, date) VALUES (" + std::to_string(i) + ", CAST(X'" + hex +
                          "' AS TEXT));";
            }
            support::sql(database, refill);
            std::string statement = text;
            for (std::size_t at; (at = statement.find("?1")) != std::string::npos;)
                statement.replace(at, 2, std::string("'") + year + "'");
            support::sql(database, statement);
            kept[which++] = support::query(database, "SELECT id FROM journal ORDER BY id");
        }
        EXPECT_EQ(kept[1], kept[0]);
    }
    fs::remove_all(pattern);
}

}  // namespace
