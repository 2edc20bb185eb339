// The database file replaced while the service runs: a copy restored in its
// place, its write-ahead log and shared memory removed. Replacing a live file
// is not supported, but every connection of the service sees one and the
// same file, so that a write answered 200 shows in the listings that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;

class RestoredFile : public support::InitializedService {};

// Whether the listing at target names an account item called name.
bool listed(const std::string& target, const std::string& name) {
    for (const auto& item : support::listing(target)) {
        if (item["name"].asString() == name) return true;
    }
    return false;
}

TEST_F(RestoredFile, AWriteAnsweredAfterTheSwapShowsInEveryListing) {
    // 2,000 items make a large listing, whose result is kept while the file
    // is unchanged; a year of one item, a quick one.
    execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
        "INSERT INTO account_item (year, code, name, category, color) "
        "SELECT 2024, x, printf('item number %06d of the chart', x), 0, '#a0b1c2' FROM n;"
        "INSERT INTO account_item (year, code, name, category, color) VALUES (2025, 1, 'Cash', 0, '#a0b1c2')");
    const fs::path database = service.database();
    const fs::path copy = database.parent_path() / "copy.db";
    execute("VACUUM INTO '" + copy.string() + "'");
    fs::rename(copy, database);
    fs::remove(database.string() + "-wal");
    fs::remove(database.string() + "-shm");

    const struct {
        const char* listing;
        unsigned year;
    } cases[] = {{"large", 2024}, {"quick", 2025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        const std::string target = "/account_items/json?year=" + std::to_string(c.year);
        // Read often enough that the listing is known large or quick.
        for (int read = 0; read < 4; ++read) ASSERT_FALSE(listed(target, "Added after the swap"));
        ASSERT_EQ(support::send("POST", "/account_items/json",
                                support::account_item(0, c.year, 9999, "Added after the swap", 0, "#a0b1c2"))
                      .status,
                  200);
        for (int read = 0; read < 4; ++read) EXPECT_TRUE(listed(target, "Added after the swap")) << "read " << read;
    }
}

}  // namespace
