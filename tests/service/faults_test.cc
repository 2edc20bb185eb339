// The running service under faults: killed in the middle of a renewal, its
// database locked by another program, a SQL folder missing at start.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/processes.h"
#include "support/seeds.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::count;

// How many rows of table the year holds; for journal entries, by their date.
int rows_of_year(const fs::path& database, const std::string& table, unsigned year) {
    // Journal entries have no year column, so they are picked by the first four characters of
    // their date; other tables by their year column. For table "journal" and year 2024 the clause
    // is substr(date, 1, 4) = '2024', otherwise year = 2024.
    const std::string y = std::to_string(year);
    const std::string where = table == "journal" ? "substr(date, 1, 4) = '" + y + "'" : "year = " + y;
    // The count comes back as text in the first cell of the first row and is parsed with stoi.
    return std::stoi(support::query(database, "SELECT count(*) FROM " + table + " WHERE " + where)[0][0]);
}

// The row counts of one year in three tables; the defaulted comparison and the printer below let
// EXPECT_EQ compare whole years and show both sides when they differ.
struct Year {
    int items, descriptions, entries;
    bool operator==(const Year&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Year& year) {
    return out << year.items << " items, " << year.descriptions << " descriptions, " << year.entries << " entries";
}
// Fields are filled in declaration order: account items, descriptions, journal entries.
Year year_in(const fs::path& database, unsigned year) {
    return {rows_of_year(database, "account_item", year), rows_of_year(database, "journal_description", year),
            rows_of_year(database, "journal", year)};
}

// The files a killed service left, copied into a fresh tree to restart on.
std::function<void(const fs::path&)> restart_from(const support::Service& killed) {
    // The path is copied out before the lambda is built, so the lambda captures only the path and
    // not the killed service.
    const fs::path database = killed.database();
    return [database](const fs::path& root) {
        // Only the database file and its write-ahead log are carried over; a file that does not
        // exist is skipped.
        for (const char* suffix : {"", "-wal"}) {
            const fs::path file = database.string() + suffix;
            // Each file keeps its own name inside the fresh tree's var folder.
            if (fs::exists(file)) fs::copy_file(file, root / "var" / file.filename());
        }
    };
}

TEST(Faults, RenewalKilledInsideItsTransactionLeavesNothingOfTheYear) {
    // Every third statement row is booked, each with a log line: long enough
    // for the kill to land among the bookings.
    constexpr int rows = 15000;
    // The year a complete renewal writes: for 15,000 rows that is 15,000 items, 15,001
    // descriptions and 5,000 entries.
    const Year whole{rows, rows + 1, rows / 3};
    // The text that marks a booking's log line; the polling loop and the count below both search
    // for it.
    const std::string booked = "\"financial_category\" : ";

    support::Service killed;
    ASSERT_EQ(support::get("/initializers/json").status, 200);
    support::seed_year(killed.database(), 2024, rows);
    // The process id is needed to kill the service directly, so it must be positive.
    const pid_t pid = support::process_of(killed);
    ASSERT_GT(pid, 0);

    support::GrowingFile output(killed.root() / "stdout.txt");
    // The first call takes in what was written before, so that seen holds only lines from the
    // renewal on.
    output.added();
    // The renewal must never get an answer: any reply means the kill came too late and is reported
    // as a failure.
    std::thread renewal([] {
        try {
            support::send_text("POST", "/renewal/json", R"({"year":2025})");
            ADD_FAILURE() << "the renewal was answered before the kill";
        } catch (const std::exception&) {
            // The connection dies with the service.
        }
    });
    // The first booking is logged after the items and descriptions are
    // copied, inside the renewal's one transaction.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string seen;
    // Polled every millisecond until the first booking appears or 30 seconds pass.
    while (seen.find(booked) == std::string::npos && Clock::now() < deadline) {
        seen += output.added();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(seen.find(booked), std::string::npos) << "the renewal never began booking";
    // SIGKILL gives the service no chance to finish or roll back on its own.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    renewal.join();
    // The exit status is 128 plus the signal number, 137 for SIGKILL.
    EXPECT_EQ(killed.wait(std::chrono::seconds(5)), 128 + SIGKILL);

    // Commit comes after the last booking: fewer logged means it never came.
    const auto bookings = count(seen + output.added(), booked);
    EXPECT_GT(bookings, 0u);
    // Fewer bookings than the whole year's entries shows that the kill landed before the commit.
    EXPECT_LT(bookings, static_cast<std::size_t>(whole.entries)) << "the kill landed after the transaction";

    // Restarted on the files the killed service left.
    support::Service restarted({.prepare = restart_from(killed)});
    // The uncommitted transaction is gone: 2025 holds nothing at all.
    EXPECT_EQ(year_in(restarted.database(), 2025), (Year{0, 0, 0}));
    // 2024 is as seeded: one item and one description per row, no entries.
    EXPECT_EQ(year_in(restarted.database(), 2024), (Year{rows, rows, 0}));
    // A sound database answers the integrity check with a single row reading "ok".
    const auto integrity = support::query(restarted.database(), "PRAGMA integrity_check");
    EXPECT_EQ(integrity[0][0], "ok");

    // The renewal sent again finds a sound database and writes the whole year.
    ASSERT_EQ(support::send_text("POST", "/renewal/json", R"({"year":2025})").status, 200);
    // After recovery the same request writes the complete year.
    EXPECT_EQ(year_in(restarted.database(), 2025), whole);
}

TEST(Faults, KilledUnderLoadKeepsEveryWriteAnswered200) {
    support::Service killed;
    ASSERT_EQ(support::get("/initializers/json").status, 200);
    const pid_t pid = support::process_of(killed);
    ASSERT_GT(pid, 0);

    std::mutex mutex;
    std::vector<std::string> answered;
    // Set only after the service is reaped, so clients keep writing until it is gone.
    std::atomic<bool> dead{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k) {
        clients.emplace_back([&, k] {
            // A write that fails or is not answered 200 is skipped; only names answered 200 are
            // recorded.
            for (int i = 0; !dead; ++i) {
                const std::string name = "k" + std::to_string(k) + "-" + std::to_string(i);
                try {
                    const auto body = support::account_item(0, 2024, i, name, 1, "#000000");
                    if (support::send("POST", "/account_items/json", body).status != 200) continue;
                } catch (const std::exception&) {
                    continue;  // no answer: the service died with it
                }
                std::lock_guard lock(mutex);
                answered.push_back(name);
            }
        });
    }
    // The service runs under load for 400 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(killed.wait(std::chrono::seconds(5)), 128 + SIGKILL);
    dead = true;
    for (auto& client : clients) client.join();
    ASSERT_GT(answered.size(), 0u);

    support::Service restarted({.prepare = restart_from(killed)});
    std::set<std::string> listed;
    for (const auto& row : support::listing("/account_items/json?year=2024")) listed.insert(row["name"].asString());
    std::size_t lost = 0;
    // Any name answered 200 but missing from the listing after restart counts as lost.
    for (const auto& name : answered) lost += listed.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0u) << "of " << answered.size() << " writes answered 200";
}

TEST(Faults, DatabaseLockedByAnotherProgramDelaysWritesAndLosesNone) {
    using namespace std::chrono_literals;
    support::Service service;
    ASSERT_EQ(support::get("/initializers/json").status, 200);
    ASSERT_EQ(support::send("POST", "/account_items/json", support::account_item(0, 2024, 1, "before", 1, "#000000"))
                  .status,
              200);

    struct Sent {
        std::string name;
        Clock::time_point sent, answered;
        // Stays 0 when send throws.
        int status;  // 0: no answer
    };
    std::vector<Sent> posts;
    std::vector<std::string> odd_answers;
    std::mutex mutex;

    // Another process holds the database's lock until release is called.
    support::LockHolder holder(service.database());
    ASSERT_TRUE(holder.lock()) << holder.output();
    const auto locked_at = Clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 6; ++k) {
        clients.emplace_back([&, k] {
            for (int i = 0; !stop; ++i) {
                const std::string name = "w" + std::to_string(k) + "-" + std::to_string(i);
                const auto sent = Clock::now();
                int status = 0;
                try {
                    status = support::send("POST", "/account_items/json",
                                           support::account_item(0, 2024, 100 + i, name, 1, "#000000"))
                                 .status;
                    // Reads are not held up by the writer's lock.
                    const auto listing = support::get("/account_items/json?year=2024");
                    if (listing.status != 200 && listing.status != 500) {
                        std::lock_guard lock(mutex);
                        odd_answers.push_back("GET: " + std::to_string(listing.status));
                    }
                } catch (const std::exception& error) {
                    std::lock_guard lock(mutex);
                    odd_answers.push_back(name + ": " + error.what());
                }
                std::lock_guard lock(mutex);
                // Every attempt is recorded with the times it was sent and answered, whatever its
                // status.
                posts.push_back({name, sent, Clock::now(), status});
                if (status != 200 && status != 500) odd_answers.push_back(name + ": " + std::to_string(status));
            }
        });
    }
    // The lock is held for two seconds from the moment it was taken.
    std::this_thread::sleep_until(locked_at + 2s);
    const auto released_at = Clock::now();
    EXPECT_EQ(holder.release(), 0) << holder.output();
    // Writes go on for another 300 ms after release before the clients stop.
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& client : clients) client.join();

    // The message, and so front(), is evaluated only when the expectation fails, that is, when the
    // list is not empty.
    EXPECT_TRUE(odd_answers.empty()) << odd_answers.size() << " answers neither 200 nor 500, first: "
                                     << odd_answers.front();
    // Writes were sent while the lock was held, and none of them was
    // answered 200 before it was let go.
    std::set<std::string> stored_names;
    int held = 0;
    for (const auto& post : posts) {
        // Attempts sent before the release show that writes really met the lock.
        if (post.sent < released_at) ++held;
        if (post.status != 200) continue;
        stored_names.insert(post.name);
        // A 200 answered before the release would mean a write went through under the other
        // program's lock.
        EXPECT_TRUE(post.answered >= released_at) << post.name << " was written while the lock was held";
    }
    EXPECT_GT(held, 0);

    // Every write answered 200 is there once; nothing else was stored.
    std::multiset<std::string> listed;
    for (const auto& row : support::listing("/account_items/json?year=2024")) listed.insert(row["name"].asString());
    // The item written before the lock is also expected in the listing.
    stored_names.insert("before");
    // The listing is compared as a multiset, so an item stored twice shows up as a mismatch.
    EXPECT_EQ(listed, std::multiset<std::string>(stored_names.begin(), stored_names.end()));

    // And the service serves as before.
    EXPECT_EQ(support::send("POST", "/account_items/json", support::account_item(0, 2024, 9, "after", 1, "#000000"))
                  .status,
              200);
    // The new write adds exactly one item to the listing.
    EXPECT_EQ(support::listing("/account_items/json?year=2024").size(), listed.size() + 1);
}

// Writes that queue up behind a lock held longer than the busy timeout each
// wait at most that long from their own arrival, not one after another.
TEST(Faults, WritesHeldUpByALockAreEachRefusedWithinTheBusyTimeout) {
    using namespace std::chrono_literals;
    support::Service service;
    ASSERT_EQ(support::get("/initializers/json").status, 200);

    constexpr int writers = 8;
    struct Answer {
        Clock::duration took{};
        int status = 0;  // 0: no answer
        std::string error;
    };
    std::vector<Answer> answers(writers);
    // ready is a spin barrier that sends all writes at once; answered tells the main thread when
    // all are back.
    std::atomic<int> ready{0}, answered{0};

    support::LockHolder holder(service.database());
    ASSERT_TRUE(holder.lock()) << holder.output();
    const auto locked_at = Clock::now();
    std::vector<std::thread> clients;
    for (int k = 0; k < writers; ++k) {
        clients.emplace_back([&, k] {
            // Each writer spins until all eight have arrived, so the writes queue behind the lock
            // together.
            ++ready;
            while (ready < writers) std::this_thread::yield();
            const auto body = support::account_item(0, 2024, k, "held" + std::to_string(k), 1, "#000000");
            const auto sent = Clock::now();
            try {
                answers[k].status = support::send("POST", "/account_items/json", body).status;
            } catch (const std::exception& error) {
                answers[k].error = error.what();
            }
            // Each duration runs from that writer's own send, not from when the lock was taken.
            answers[k].took = Clock::now() - sent;
            ++answered;
        });
    }
    // The other program lets go once every write is answered, or after 12 s:
    // writes that waited one after another would outlast it.
    while (answered < writers && Clock::now() < locked_at + 12s) std::this_thread::sleep_for(10ms);
    // The lock is let go once every write is answered or after 12 seconds, whichever comes first.
    EXPECT_EQ(holder.release(), 0) << holder.output();
    for (auto& client : clients) client.join();

    for (int k = 0; k < writers; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(answers[k].status, 500) << answers[k].error;
        // Waits that were served one after another would push the later writes past this bound.
        EXPECT_LT(answers[k].took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(answers[k].took).count()
                                       << " ms";
    }
    // Every write was refused, so nothing may be stored.
    EXPECT_EQ(support::listing("/account_items/json?year=2024").size(), 0u) << "a refused write was stored";

    // With the lock gone, writes go through again.
    EXPECT_EQ(support::send("POST", "/account_items/json", support::account_item(0, 2024, 9, "after", 1, "#000000"))
                  .status,
              200);
    const auto listed = support::listing("/account_items/json?year=2024");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"].asString(), "after");
}

TEST(Faults, MissingSqlFolderStopsTheStartBeforeAnythingListens) {
    // Each folder is removed in its own run of the service.
    for (const std::string folder :
         {"/sqlite3/tallybrook/initializer", "/sqlite3/tallybrook/account_item", "/sqlite3/tallybrook/journal_description",
          "/sqlite3/tallybrook/journal", "/sqlite3/tallybrook/journal_closed", "/sqlite3/tallybrook/general_ledger",
          "/sqlite3/tallybrook/financial_statement", "/sqlite3/tallybrook/renewal", "/sqlite3/batch/batches"}) {
        SCOPED_TRACE(folder);
        // The folder's leading slash is dropped so it joins under share/sql; the start does not
        // wait for the port, since it must never open.
        support::Service service({.prepare = [&](const fs::path& root) { fs::remove_all(root / "share/sql" / folder.substr(1)); },
                                  .wait_for_port = false});
        bool listened = false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // The port is checked every 2 ms for as long as the service runs, up to 10 seconds.
        while (service.running() && Clock::now() < deadline) {
            listened = listened || support::port_open(support::service_port);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // -1 means the service was still running after the wait.
        const int status = service.wait(std::chrono::seconds(1));
        EXPECT_NE(status, -1) << "still running";
        EXPECT_NE(status, 0);
        EXPECT_FALSE(listened);

        // Its loading lines, then the error line, as the last lines written.
        const std::string error = "[SQL LOAD ERROR] FOLDER NOT EXIST -> " + folder;
        const std::string out = service.standard_output();
        // The expected loading lines for the missing folder, ending at the "(" that opens the
        // source location.
        const std::string loading = "SQL FILE LOADING...\n../share/sql" + folder + "\n(";
        const auto at = out.rfind(loading);
        ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        // Starting one character back keeps the "(" so that last begins with the location, as in
        // "(src/utils/sql.cc,...):" followed by the error.
        const std::string last = out.substr(at + loading.size() - 1);
        EXPECT_NE(last.find("src/utils/sql.cc,"), std::string::npos) << last;
        EXPECT_TRUE(last.ends_with("):" + error + "\n")) << last;
        // The same error line must also reach standard error.
        EXPECT_NE(service.standard_error().find(error), std::string::npos) << service.standard_error();
    }
}

}  // namespace
