// A large read is answered with the result kept while the file is unchanged.
// Held to the reference, SQLite read afresh on a connection of its own, after
// every kind of change to the file: a write of the client, a transaction, and
// writes of another program.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db.h"
#include "framework/task.h"
#include "support/scratch_database.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator counts; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace db = framework::db;
using framework::Task;
using support::execute;
using support::run_to_end;

using Rows = std::vector<std::pair<long long, std::string>>;

const char* const listing = "SELECT id, name FROM t WHERE id > ? ORDER BY id";

class ReusedResults : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("reused-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        const auto file = (folder_ / "test.db").string();
        client_ = db::Client::open({"test", file, 3});
        // Rows enough that the listing counts as large.
        execute(client_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
        execute(client_,
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                "INSERT INTO t (id, name) SELECT x, printf('account item number %08d of the ledger', x) FROM n");
        ASSERT_EQ(sqlite3_open(file.c_str(), &other_), SQLITE_OK);
        sqlite3_busy_timeout(other_, 5000);
    }
    void TearDown() override {
        sqlite3_close(other_);
        client_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The listing through the client, with its result.
    std::pair<Rows, db::Result> through_client(long long after) {
        db::Result result;
        run_to_end([&]() -> Task<void> { result = co_await client_->execute(listing, after); });
        Rows rows;
        for (const auto& row : result) rows.emplace_back(row[0].as<long long>(), row[1].as<std::string>());
        return {rows, result};
    }

    Rows reference(long long after) {
        Rows rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other_, listing, -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_int64(statement, 1, after);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.emplace_back(sqlite3_column_int64(statement, 0),
                              reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        }
        sqlite3_finalize(statement);
        return rows;
    }

    void write_as_another_program(const char* sql) {
        ASSERT_EQ(sqlite3_exec(other_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other_);
    }

    // Asks until one result serves two requests in a row (the bytes of its
    // first name in the same place while both are held), each checked
    // against the reference; false if that never happens.
    bool reused_and_right(long long after) {
        db::Result last;
        for (int run = 0; run < 6; ++run) {
            auto [rows, result] = through_client(after);
            EXPECT_EQ(rows, reference(after)) << "run " << run;
            if (!result.empty() && !last.empty() &&
                result.row_ref(0).cell(1).stored_text().data() == last.row_ref(0).cell(1).stored_text().data()) {
                return true;
            }
            last = result;
        }
        return false;
    }

    std::filesystem::path folder_;
    std::shared_ptr<db::Client> client_;
    sqlite3* other_ = nullptr;
};

TEST_F(ReusedResults, FollowEveryChangeOfTheFile) {
    EXPECT_TRUE(reused_and_right(0)) << "a large read was never reused";
    EXPECT_TRUE(reused_and_right(900)) << "other arguments, a result of their own";

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a write of the client",
         [&] { execute(client_, "INSERT INTO t (id, name) VALUES (5000, 'added by the client')"); }},
        {"a transaction",
         [&] {
             run_to_end([&]() -> Task<void> {
                 auto tx = co_await client_->begin();
                 co_await tx->execute("UPDATE t SET name = 'renamed in a transaction' WHERE id = 7");
                 // Inside it, the listing sees the transaction's own change.
                 auto inside = co_await tx->execute(listing, 6);
                 EXPECT_EQ(inside[0][1].as<std::string>(), "renamed in a transaction");
                 // Beside it, the file is unchanged until the commit.
                 auto beside = co_await client_->execute(listing, 6);
                 EXPECT_NE(beside[0][1].as<std::string>(), "renamed in a transaction");
                 co_await tx->commit();
             });
         }},
        {"another program's update", [&] { write_as_another_program("UPDATE t SET name = 'elsewhere' WHERE id = 9"); }},
        {"another program's delete", [&] { write_as_another_program("DELETE FROM t WHERE id BETWEEN 100 AND 199"); }},
        {"another program's transaction",
         [&] {
             write_as_another_program(
                 "BEGIN IMMEDIATE; INSERT INTO t (id, name) VALUES (6000, 'one'); "
                 "INSERT INTO t (id, name) VALUES (6001, 'two'); COMMIT");
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.change();
        // The first listing after the change is already right.
        EXPECT_EQ(through_client(0).first, reference(0));
        EXPECT_EQ(through_client(900).first, reference(900));
        EXPECT_TRUE(reused_and_right(0));
    }
}

// The bytes the process has allocated and not yet freed, touched or not.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A small result read after a large one of the same statement on the same
// connection is kept by what it holds, not by its size: a year of entries of
// 1,000 characters too large to be kept, read again and again, and between
// its reads each of many years of 80 such entries, whose listings are kept.
TEST_F(ReusedResults, WhatIsKeptStaysWithinItsRoomWhateverCameBefore) {
    constexpr int large_year_entries = 9000;  // 9 MB, more than the room of 8 MiB
    constexpr int small_years = 30;           // 80 entries each: 80 KB
    constexpr const char* year_listing = "SELECT id, year, text FROM entries WHERE year = ? ORDER BY id";
    auto client = db::Client::open({"test", (folder_ / "years.db").string(), 1});
    execute(client, "CREATE TABLE entries (id INTEGER PRIMARY KEY, year INTEGER NOT NULL, text TEXT NOT NULL)");
    execute(client, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                        std::to_string(large_year_entries) +
                        ") INSERT INTO entries (year, text) SELECT 2000, printf('%.1000c', 'a') FROM n");
    execute(client, "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                        std::to_string(small_years * 80 - 1) +
                        ") INSERT INTO entries (year, text) SELECT 2001 + x / 80, printf('%.1000c', 'b') FROM n");
    auto read_year = [&](long long year) {
        db::Result result;
        run_to_end([&]() -> Task<void> { result = co_await client->execute(year_listing, year); });
        return result.size();
    };
    ASSERT_EQ(read_year(2000), std::size_t{large_year_entries});
    const std::size_t before = allocated_bytes();
    for (long long k = 0; k < small_years; ++k) {
        ASSERT_EQ(read_year(2000), std::size_t{large_year_entries});
        ASSERT_EQ(read_year(2001 + k), 80u);
    }
    const double grown = (static_cast<double>(allocated_bytes()) - static_cast<double>(before)) / (1 << 20);
    std::printf("allocated after %d pairs: %+.1f MiB\n", small_years, grown);
    // The room of 8 MiB and what SQLite and the connection keep of their own.
    EXPECT_LT(grown, 16.0);
    client->close();
}

}  // namespace
