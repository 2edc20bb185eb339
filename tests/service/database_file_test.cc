// The database file deleted, or replaced by a copy with its write-ahead log
// and shared memory removed, while the service runs. Neither is supported:
// the service's connections keep the file they opened, which the path no
// longer leads to, so that a write made there would be lost once the service
// stops. From the change on every write is refused, an error line names the
// file and says to restart the service, and reads go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;

struct Change {
    const char* name;
    void (*apply)(const fs::path& database);
    bool file_at_path;  // afterwards: the copy; none when deleted
};

void delete_file(const fs::path& database) {
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(fs::remove(database.string() + suffix)) << suffix;
}

void replace_by_a_copy(const fs::path& database) {
    const fs::path copy = database.parent_path() / "copy.db";
    support::sql(database, "VACUUM INTO '" + copy.string() + "'");
    fs::rename(copy, database);
    fs::remove(database.string() + "-wal");
    fs::remove(database.string() + "-shm");
}

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

const Change changes[] = {{"deleted", delete_file, false}, {"replaced", replace_by_a_copy, true}};

class DatabaseFile : public support::InitializedService, public ::testing::WithParamInterface<Change> {};

// The names of the account items that the listing of year gives.
std::multiset<std::string> listed(unsigned year) {
    std::multiset<std::string> names;
    for (const auto& item : support::listing("/account_items/json?year=" + std::to_string(year))) {
        names.insert(item["name"].asString());
    }
    return names;
}

TEST_P(DatabaseFile, WritesAreRefusedUntilRestartAndReadsGoOn) {
    // 2,000 items make a large listing, whose result is kept while the file
    // is unchanged; a year of a few items, a quick one.
    execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
        "INSERT INTO account_item (year, code, name, category, color) "
        "SELECT 2024, x, printf('item number %06d of the chart', x), 0, '#a0b1c2' FROM n;"
        "INSERT INTO account_item (year, code, name, category, color) VALUES (2025, 1, 'Cash', 0, '#a0b1c2')");
    post("/account_items/json", support::account_item(0, 2025, 2, "Before the change", 0, "#a0b1c2"));
    const std::multiset<std::string> year_2025 = {"Cash", "Before the change"};
    // Read often enough that each listing is known large or quick.
    for (int read = 0; read < 4; ++read) {
        ASSERT_EQ(listed(2024).size(), 2000u);
        ASSERT_EQ(listed(2025), year_2025);
    }

    const fs::path database = service.database();
    GetParam().apply(database);

    for (unsigned code = 10; code < 13; ++code) {
        const auto reply = support::send(
            "POST", "/account_items/json",
            support::account_item(0, 2025, code, "After the change " + std::to_string(code), 0, "#a0b1c2"));
        EXPECT_EQ(reply.status, 500) << "write " << code;
    }
    const std::string path = (fs::canonical(database.parent_path()) / database.filename()).string();
    EXPECT_TRUE(support::output_has(service, "the database file " + path + " was deleted or replaced"))
        << service.standard_output();
    EXPECT_EQ(support::count(service.standard_output(), "writes are refused until the service is restarted"), 1u);
    for (int read = 0; read < 4; ++read) {
        EXPECT_EQ(listed(2024).size(), 2000u) << "read " << read;
        EXPECT_EQ(listed(2025), year_2025) << "read " << read;
    }

    // What was answered 200 is in the file at the path, and nothing else
    // was written there.
    ASSERT_EQ(service.stop(), 0);
    ASSERT_EQ(fs::exists(database), GetParam().file_at_path);
    if (!GetParam().file_at_path) return;
    std::multiset<std::string> stored;
    for (const auto& row : support::query(database, "SELECT name FROM account_item WHERE year = 2025")) {
        stored.insert(row[0]);
    }
    EXPECT_EQ(stored, year_2025);
    EXPECT_EQ(support::query(database, "SELECT count(*) FROM account_item WHERE year = 2024")[0][0], "2000");
}

INSTANTIATE_TEST_SUITE_P(Changed, DatabaseFile, ::testing::ValuesIn(changes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
