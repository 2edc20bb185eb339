// The SQLite client on a real file: arguments, field conversions, row access,
// errors, transactions and two clients writing to one file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "framework/db.h"
#include "framework/task.h"
#include "support/scratch_database.h"

namespace {

namespace db = framework::db;
using framework::Task;

using support::execute;
using support::run_to_end;

long long count_rows(const std::shared_ptr<db::Client>& client, const std::string& table) {
    return execute(client, "SELECT count(*) FROM " + table)[0][0].as<long long>();
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("fwdb-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The file sits in a folder that does not exist yet: opening makes it.
    std::shared_ptr<db::Client> open(std::size_t connections = 2) {
        return db::Client::open({"test", (folder_ / "data" / "test.db").string(), connections});
    }

    std::filesystem::path folder_;
};

TEST_F(DbTest, ArgumentsRoundTripWithTheirOwnValues) {
    auto client = open();
    execute(client, "CREATE TABLE v (x)");  // no affinity: values stay as bound

    using Insert = std::function<db::QueryAwaiter(db::Client&)>;
    const std::string insert = "INSERT INTO v (x) VALUES (?)";
    struct Case {
        const char* what;
        Insert bind;
        const char* text;
        const char* type;
    };
    std::string text = "tally";
    const std::vector<Case> cases = {
        {"std::string", [&](db::Client& c) { return c.execute(insert, text); }, "tally", "text"},
        {"const char*", [&](db::Client& c) { return c.execute(insert, "帳簿"); }, "帳簿", "text"},
        {"unsigned max", [&](db::Client& c) { return c.execute(insert, 4294967295u); }, "4294967295", "integer"},
        {"negative int", [&](db::Client& c) { return c.execute(insert, -42); }, "-42", "integer"},
        {"unsigned short", [&](db::Client& c) { return c.execute(insert, static_cast<unsigned short>(65535)); },
         "65535", "integer"},
        {"bool true", [&](db::Client& c) { return c.execute(insert, true); }, "1", "integer"},
        {"bool false", [&](db::Client& c) { return c.execute(insert, false); }, "0", "integer"},
        {"double", [&](db::Client& c) { return c.execute(insert, 2.5); }, "2.5", "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        execute(client, "DELETE FROM v");
        db::Result written;
        run_to_end([&]() -> Task<void> { written = co_await c.bind(*client); });
        EXPECT_EQ(written.affected_rows(), 1u);
        auto read = execute(client, "SELECT x, typeof(x) AS type FROM v");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0][0].text(), c.text);
        EXPECT_EQ(read[0]["type"].as<std::string>(), c.type);
    }

    db::Result read;
    run_to_end([&]() -> Task<void> {
        co_await client->execute("DELETE FROM v");
        co_await client->execute(insert, 4294967295u);
        read = co_await client->execute("SELECT x FROM v WHERE x = ?", 4294967295u);
    });
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0][0].as<unsigned>(), 4294967295u);
    EXPECT_EQ(read.affected_rows(), 0u);  // a read reports no changes of an earlier write

    run_to_end([&]() -> Task<void> { read = co_await client->execute("SELECT ? AS absent", nullptr); });
    EXPECT_TRUE(read[0]["absent"].is_null());
}

TEST_F(DbTest, FieldConversionsFollowTheTable) {
    auto client = open(1);
    // Each outcome as text: the value, or the exception that left the call.
    auto outcome = [](auto convert) -> std::string {
        try {
            return convert();
        } catch (const std::invalid_argument&) {
            return "invalid_argument";
        } catch (const std::out_of_range&) {
            return "out_of_range";
        }
    };
    struct Case {
        std::optional<std::string> cell;
        std::string as_unsigned, as_int, as_bool, as_ushort, as_string;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "0", "0", "false", "0", ""},
        {"42", "42", "42", "false", "42", "42"},
        {"12abc", "12", "12", "false", "12", "12abc"},
        {"abc", "invalid_argument", "invalid_argument", "false", "0", "abc"},
        {"", "invalid_argument", "invalid_argument", "false", "0", ""},
        {"t", "invalid_argument", "invalid_argument", "true", "0", "t"},
        {"1", "1", "1", "true", "1", "1"},
        {"true", "invalid_argument", "invalid_argument", "false", "0", "true"},
        {"10", "10", "10", "false", "10", "10"},
        {"2", "2", "2", "false", "2", "2"},
        {" 7", "7", "7", "false", "7", " 7"},
        {"-1", "4294967295", "-1", "false", "65535", "-1"},
        {"70000", "70000", "70000", "false", "65535", "70000"},
        {"4294967296", "0", "out_of_range", "false", "65535", "4294967296"},
        {"99999999999999999999", "out_of_range", "out_of_range", "false", "65535", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell.value_or("NULL"));
        db::Result result;
        run_to_end([&]() -> Task<void> {
            if (c.cell) {
                result = co_await client->execute("SELECT ?", *c.cell);
            } else {
                result = co_await client->execute("SELECT NULL");
            }
        });
        auto field = result[0][0];
        EXPECT_EQ(field.is_null(), !c.cell);
        EXPECT_EQ(outcome([&] { return std::to_string(field.as<unsigned>()); }), c.as_unsigned);
        EXPECT_EQ(outcome([&] { return std::to_string(field.as<int>()); }), c.as_int);
        EXPECT_EQ(field.as<bool>() ? "true" : "false", c.as_bool);
        EXPECT_EQ(std::to_string(field.as<unsigned short>()), c.as_ushort);
        EXPECT_EQ(field.as<std::string>(), c.as_string);
    }

    // Integers come as their digits; text keeps embedded NULs.
    auto result = execute(client, "SELECT 42, -9000000000, CAST(X'610062' AS TEXT)");
    EXPECT_EQ(result[0][0].text(), "42");
    EXPECT_EQ(result[0][1].as<long long>(), -9000000000LL);
    EXPECT_EQ(result[0][2].as<std::string>(), std::string("a\0b", 3));
}

// Integer cells are kept as numbers: each conversion gives what it gives for
// the same number's digits stored as text, the exception included.
TEST_F(DbTest, IntegerCellsConvertAsTheirDigits) {
    auto client = open(1);
    auto outcome = [](auto convert) -> std::string {
        try {
            return convert();
        } catch (const std::exception& error) {
            return std::string(typeid(error).name()) + ": " + error.what();
        }
    };
    const std::vector<long long> numbers = {0,          1,           2,          -1,         -2,
                                            42,         65535,       65536,      70000,      -65536,
                                            2147483647, -2147483648, 2147483648, 4294967295, 4294967296,
                                            -4294967297, 9223372036854775807, -9223372036854775807 - 1};
    for (const long long number : numbers) {
        SCOPED_TRACE(number);
        db::Result result;
        run_to_end([&]() -> Task<void> {
            result = co_await client->execute("SELECT ?, ?, typeof(?)", number, std::to_string(number), number);
        });
        ASSERT_EQ(result[0][2].as<std::string>(), "integer");
        const auto integer = result[0][0];
        const auto digits = result[0][1];
        EXPECT_EQ(integer.text(), digits.text());
        EXPECT_EQ(integer.as<std::string>(), digits.as<std::string>());
        EXPECT_EQ(outcome([&] { return std::to_string(integer.as<unsigned>()); }),
                  outcome([&] { return std::to_string(digits.as<unsigned>()); }));
        EXPECT_EQ(outcome([&] { return std::to_string(integer.as<int>()); }),
                  outcome([&] { return std::to_string(digits.as<int>()); }));
        EXPECT_EQ(integer.as<unsigned short>(), digits.as<unsigned short>());
        EXPECT_EQ(integer.as<bool>(), digits.as<bool>());
        EXPECT_EQ(integer.as<long long>(), digits.as<long long>());
    }
}

// Writes that queue up behind each other share a commit; each still gets its
// own answer: its own count of changed rows, or its own error, and a failing
// one leaves the others stored once.
TEST_F(DbTest, QueuedWritesEachGetTheirOwnAnswer) {
    auto client = open(2);
    execute(client, "CREATE TABLE t (n INTEGER NOT NULL, k INTEGER)");
    execute(client, "INSERT INTO t (n, k) VALUES (-1, 7), (-2, 7)");
    constexpr int writes = 300;
    struct Outcome {
        std::string error;
        std::size_t affected = 0;
    };
    std::vector<Outcome> outcomes(writes);
    std::atomic<int> left{writes};
    auto all_done = std::make_shared<std::promise<void>>();
    auto done = all_done->get_future();
    auto write = [&](int i, std::shared_ptr<std::promise<void>> finished) -> Task<void> {
        try {
            db::Result result;
            if (i % 50 == 7) {
                result = co_await client->execute("INSERT INTO t (n) VALUES (?)", nullptr);  // refused
            } else if (i % 50 == 9) {
                result = co_await client->execute("UPDATE t SET k = k WHERE k = 7");
            } else {
                result = co_await client->execute("INSERT INTO t (n) VALUES (?)", i);
            }
            outcomes[i].affected = result.affected_rows();
        } catch (const db::Error& error) {
            outcomes[i].error = error.what();
        }
        if (--left == 0) finished->set_value();
    };
    for (int i = 0; i < writes; ++i) framework::spawn(write(i, all_done));
    done.get();
    int inserted = 0;
    for (int i = 0; i < writes; ++i) {
        SCOPED_TRACE(i);
        if (i % 50 == 7) {
            EXPECT_EQ(outcomes[i].error, "NOT NULL constraint failed: t.n");
        } else {
            EXPECT_EQ(outcomes[i].error, "");
            EXPECT_EQ(outcomes[i].affected, i % 50 == 9 ? 2u : 1u);
            if (i % 50 != 9) ++inserted;
        }
    }
    EXPECT_EQ(count_rows(client, "t"), inserted + 2);
    EXPECT_EQ(execute(client, "SELECT count(DISTINCT n) FROM t")[0][0].as<long long>(), inserted + 2);
}

TEST_F(DbTest, RowsOutliveTheirResultAndRefuseMissingColumns) {
    auto client = open();
    std::vector<db::Row> rows;
    {
        auto result = execute(client, "SELECT 1 AS id, 'one' AS name UNION ALL SELECT 2, NULL ORDER BY id");
        ASSERT_EQ(result.size(), 2u);
        ASSERT_EQ(result.columns(), 2u);
        EXPECT_EQ(result.column_name(1), "name");
        for (const auto& row : result) rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"].as<std::string>(), "one");
    EXPECT_EQ(rows[1][0].as<unsigned>(), 2u);
    EXPECT_TRUE(rows[1]["name"].is_null());
    EXPECT_EQ(rows[1].size(), 2u);

    try {
        rows[0][2];
        FAIL() << "a column past the last one was read";
    } catch (const db::Error& error) {
        EXPECT_STREQ(error.what(), "the column index 2 is out of range");
    }
    try {
        rows[0]["missing"];
        FAIL() << "an unknown column was read";
    } catch (const db::Error& error) {
        EXPECT_STREQ(error.what(), "there is no column named missing");
    }
}

TEST_F(DbTest, FailedStatementsCarrySqliteMessage) {
    auto client = open();
    struct Case {
        const char* sql;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM x", "no such table: x"},
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT 1; SELECT 2", "more than one statement in one text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            execute(client, c.sql);
            FAIL() << "the statement succeeded";
        } catch (const db::Error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Too many arguments for the statement's parameters.
    EXPECT_THROW(run_to_end([&]() -> Task<void> { co_await client->execute("SELECT ?", 1, 2); }), db::Error);
    EXPECT_EQ(execute(client, "SELECT 5")[0][0].as<int>(), 5);  // the client goes on
}

TEST_F(DbTest, TransactionCommitsOnItsOwnConnection) {
    auto client = open(2);
    execute(client, "CREATE TABLE t (n INTEGER)");
    long long seen_inside = -1;
    run_to_end([&]() -> Task<void> {
        auto tx = co_await client->begin();
        co_await tx->execute("INSERT INTO t (n) VALUES (?)", 1);
        co_await tx->execute("INSERT INTO t (n) VALUES (?)", 2);
        // Another statement of the client runs on the other connection and
        // does not see the rows yet.
        seen_inside = (co_await client->execute("SELECT count(*) FROM t"))[0][0].as<long long>();
        auto inside = co_await tx->execute("SELECT count(*) FROM t");
        EXPECT_EQ(inside[0][0].as<long long>(), 2);
        co_await tx->commit();
        EXPECT_THROW(co_await tx->execute("INSERT INTO t (n) VALUES (3)"), db::Error);
    });
    EXPECT_EQ(seen_inside, 0);
    EXPECT_EQ(count_rows(client, "t"), 2);
}

TEST_F(DbTest, FailedStatementRollsTheTransactionBack) {
    auto client = open(1);  // one connection: it must be released again
    execute(client, "CREATE TABLE t (n INTEGER)");
    run_to_end([&]() -> Task<void> {
        auto tx = co_await client->begin();
        co_await tx->execute("INSERT INTO t (n) VALUES (1)");
        try {
            co_await tx->execute("INSERT INTO x (n) VALUES (2)");
            ADD_FAILURE() << "the failing statement succeeded";
        } catch (const db::Error& error) {
            EXPECT_STREQ(error.what(), "no such table: x");
        }
        EXPECT_TRUE(tx->finished());
        try {
            co_await tx->commit();
            ADD_FAILURE() << "a rolled back transaction committed";
        } catch (const db::Error& error) {
            EXPECT_STREQ(error.what(), "the transaction was rolled back");
        }
    });
    EXPECT_EQ(count_rows(client, "t"), 0);
}

TEST_F(DbTest, DroppedTransactionRollsBack) {
    auto client = open(1);
    execute(client, "CREATE TABLE t (n INTEGER)");
    run_to_end([&]() -> Task<void> {
        auto tx = co_await client->begin();
        co_await tx->execute("INSERT INTO t (n) VALUES (1)");
    });
    EXPECT_EQ(count_rows(client, "t"), 0);

    // Dropped right before the client: the queued rollback still runs, and
    // the file stays writable for the next client.
    run_to_end([&]() -> Task<void> {
        auto tx = co_await client->begin();
        co_await tx->execute("INSERT INTO t (n) VALUES (2)");
    });
    client.reset();
    auto again = open(1);
    EXPECT_EQ(count_rows(again, "t"), 0);
    execute(again, "INSERT INTO t (n) VALUES (3)");
    EXPECT_EQ(count_rows(again, "t"), 1);
}

TEST_F(DbTest, ClientReleasedByItsLastCoroutineOnAWorker) {
    // The coroutine holds the only handle and ends on the worker that ran
    // its statement: the client is destroyed on its own worker thread.
    run_to_end([client = open(2)]() -> Task<void> { co_await client->execute("CREATE TABLE t (n INTEGER)"); });
    auto again = open(1);
    EXPECT_EQ(count_rows(again, "t"), 0);
}

TEST_F(DbTest, TwoClientsWriteTheSameFileAtOnce) {
    auto first = open(4);
    auto second = open(4);
    execute(first, "CREATE TABLE t (client INTEGER, n INTEGER)");

    constexpr int writers = 64;
    constexpr int rows_each = 10;
    std::atomic<int> left{2 * writers};
    std::atomic<int> failures{0};
    // Held by every writer, so the last one's frame keeps it alive while it
    // sets it.
    auto all_done = std::make_shared<std::promise<void>>();
    auto done = all_done->get_future();
    std::mutex errors_mutex;
    std::vector<std::string> errors;

    auto writer = [&](std::shared_ptr<db::Client> client, int id,
                      std::shared_ptr<std::promise<void>> finished) -> Task<void> {
        try {
            for (int n = 0; n < rows_each; ++n) {
                if (n % 3 == 0) {
                    auto tx = co_await client->begin();
                    co_await tx->execute("INSERT INTO t (client, n) VALUES (?, ?)", id, n);
                    co_await tx->commit();
                } else {
                    co_await client->execute("INSERT INTO t (client, n) VALUES (?, ?)", id, n);
                    co_await client->execute("SELECT count(*) FROM t WHERE client = ?", id);
                }
            }
        } catch (const std::exception& error) {
            ++failures;
            std::lock_guard lock(errors_mutex);
            errors.emplace_back(error.what());
        }
        if (--left == 0) finished->set_value();
    };
    for (int i = 0; i < writers; ++i) {
        framework::spawn(writer(first, i, all_done));
        framework::spawn(writer(second, writers + i, all_done));
    }
    done.get();
    EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(count_rows(second, "t"), 2 * writers * rows_each);
}

// The file deleted under an open client, with its write-ahead log and shared
// memory: however a write commits (alone, in a transaction, or sharing one
// commit with writes that queued up behind a transaction), it fails naming
// the file, and the writes after it too; reads go on, on the file the client
// opened.
TEST_F(DbTest, WritesFailOnceTheFileIsDeleted) {
    using Client = std::shared_ptr<db::Client>;
    // What each write came to: "stored", or the text of its error.
    using Writes = std::function<std::vector<std::string>(const Client&, const std::function<void()>& delete_file)>;
    auto outcome = [](const std::function<Task<void>()>& write) -> std::string {
        try {
            run_to_end(write);
            return "stored";
        } catch (const db::Error& error) {
            return error.what();
        }
    };
    const struct {
        const char* name;
        Writes writes;
    } cases[] = {
        {"alone",
         [&](const Client& client, const std::function<void()>& delete_file) {
             delete_file();
             return std::vector{
                 outcome([&]() -> Task<void> { co_await client->execute("INSERT INTO t (n) VALUES (2)"); })};
         }},
        {"transaction",
         [&](const Client& client, const std::function<void()>& delete_file) {
             return std::vector{outcome([&]() -> Task<void> {
                 auto tx = co_await client->begin();
                 co_await tx->execute("INSERT INTO t (n) VALUES (2)");
                 delete_file();
                 co_await tx->commit();
             })};
         }},
        {"shared commit",
         [&](const Client& client, const std::function<void()>& delete_file) {
             // The writes queue behind the transaction; once it is dropped
             // the writer takes them together.
             std::shared_ptr<db::Transaction> tx;
             run_to_end([&]() -> Task<void> { tx = co_await client->begin(); });
             std::vector<std::promise<std::string>> outcomes(3);
             for (int i = 0; i < 3; ++i) {
                 framework::spawn([](Client client, int n, std::promise<std::string>& done) -> Task<void> {
                     try {
                         co_await client->execute("INSERT INTO t (n) VALUES (?)", n);
                         done.set_value("stored");
                     } catch (const db::Error& error) {
                         done.set_value(error.what());
                     }
                 }(client, 10 + i, outcomes[i]));
             }
             delete_file();
             tx.reset();
             std::vector<std::string> texts;
             for (auto& done : outcomes) texts.push_back(done.get_future().get());
             return texts;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = folder_ / c.name;
        auto client = db::Client::open({"test", (folder / "test.db").string(), 2});
        execute(client, "CREATE TABLE t (n INTEGER)");
        execute(client, "INSERT INTO t (n) VALUES (1)");
        const std::string path = (std::filesystem::canonical(folder) / "test.db").string();
        auto delete_file = [&] {
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        };
        auto outcomes = c.writes(client, delete_file);
        outcomes.push_back(outcome([&]() -> Task<void> { co_await client->execute("INSERT INTO t (n) VALUES (3)"); }));
        for (const auto& text : outcomes) {
            EXPECT_EQ(text, "writes are refused: the database file " + path + " was deleted or replaced");
        }
        EXPECT_EQ(count_rows(client, "t"), 1);
        client.reset();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace

// Closing finishes what is queued; later statements and transactions fail
// with the client's own error instead of waiting for workers that are gone.
TEST_F(DbTest, ClosedClientRefusesLaterStatements) {
    auto client = open();
    execute(client, "CREATE TABLE t (x)");
    execute(client, "INSERT INTO t (x) VALUES (1)");
    client->close();

    for (const auto& attempt : std::vector<std::function<Task<void>()>>{
             [&]() -> Task<void> { co_await client->execute("SELECT x FROM t"); },
             [&]() -> Task<void> { co_await client->begin(); },
         }) {
        try {
            run_to_end(attempt);
            ADD_FAILURE() << "a closed client ran a statement";
        } catch (const db::Error& error) {
            EXPECT_STREQ(error.what(), "the database client is closed");
        }
    }

    auto reopened = open();
    EXPECT_EQ(count_rows(reopened, "t"), 1);
}

// Closing while a transaction holds the only connection: what waits behind
// it can never run, and fails instead of leaving its awaiter suspended.
TEST_F(DbTest, CloseFailsStatementsQueuedBehindAnOpenTransaction) {
    auto client = open(1);
    execute(client, "CREATE TABLE t (x)");
    std::shared_ptr<db::Transaction> tx;
    run_to_end([&]() -> Task<void> {
        tx = co_await client->begin();
        co_await tx->execute("INSERT INTO t (x) VALUES (1)");
    });

    using Attempt = std::function<Task<void>()>;
    const std::vector<std::pair<const char*, Attempt>> queued = {
        {"write", [&]() -> Task<void> { co_await client->execute("INSERT INTO t (x) VALUES (2)"); }},
        {"read", [&]() -> Task<void> { co_await client->execute("SELECT x FROM t"); }},
        {"begin", [&]() -> Task<void> { co_await client->begin(); }},
    };
    std::vector<std::promise<std::string>> outcomes(queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
        framework::spawn([](Attempt attempt, std::promise<std::string>& outcome) -> Task<void> {
            try {
                co_await attempt();
                outcome.set_value("ran");
            } catch (const db::Error& error) {
                outcome.set_value(error.what());
            }
        }(queued[i].second, outcomes[i]));
    }
    client->close();
    for (std::size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(queued[i].first);
        auto outcome = outcomes[i].get_future();
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "never answered";
        EXPECT_EQ(outcome.get(), "the database client is closed");
    }
    tx.reset();

    auto reopened = open(1);
    EXPECT_EQ(count_rows(reopened, "t"), 0);  // the transaction never committed
}

// A commit is synced before it is answered, so a power cut cannot take back
// an answered write.
TEST_F(DbTest, EveryConnectionSyncsItsCommits) {
    auto client = open(2);
    // The first run goes to the writer; once known as a read, to the reader.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(execute(client, "PRAGMA synchronous")[0][0].as<int>(), 2) << "not FULL";
    }
}

// A read known to return little runs on the thread that awaits it, on a
// connection of that thread's own, and gives what a worker gives; one that
// has lately returned much goes to the workers, so that a large read never
// holds up the awaiting thread. Closing the client closes the threads'
// connections too: nothing is left of the write-ahead log, and nothing runs.
TEST_F(DbTest, QuickReadsRunOnTheAwaitingThreadUntilTheClientCloses) {
    auto client = open(2);
    execute(client, "CREATE TABLE t (x INTEGER)");
    execute(client,
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
            "INSERT INTO t (x) SELECT x FROM n");

    // Whether the read went on on this thread, and how many rows it gave.
    auto read_up_to = [&](long long last) {
        std::thread::id after;
        db::Result result;
        run_to_end([&]() -> Task<void> {
            result = co_await client->execute("SELECT x FROM t WHERE x <= ? ORDER BY x", last);
            after = std::this_thread::get_id();
        });
        EXPECT_EQ(result.size(), static_cast<std::size_t>(last));
        if (!result.empty()) EXPECT_EQ(result[result.size() - 1][0].as<long long>(), last);
        return std::pair{after == std::this_thread::get_id(), result.size()};
    };
    const struct {
        long long last;
        bool here;
    } reads[] = {
        {3, false},    // its cost not known yet: a worker runs it
        {3, true},     // known to be small
        {20, true},
        {5000, false},  // a large result runs on a worker...
        {3, false},    // ...and the text counts as large for a while after it
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.last);
        EXPECT_EQ(read_up_to(read.last).first, read.here);
    }
    int runs_until_quick = 0;
    while (!read_up_to(3).first && ++runs_until_quick < 20) {
    }
    EXPECT_LT(runs_until_quick, 20) << "a statement once large never ran here again";

    client->close();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "data" / "test.db-wal"));
    try {
        read_up_to(3);
        ADD_FAILURE() << "a closed client ran a read";
    } catch (const db::Error& error) {
        EXPECT_STREQ(error.what(), "the database client is closed");
    }
}
