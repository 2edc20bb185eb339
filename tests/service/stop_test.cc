// Stopping the service with SIGTERM or SIGINT: the answers under way are
// finished, and afterwards the database file alone holds every row answered
// 200, with no write-ahead log or shared-memory file left beside it.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short port = support::service_port;

bool wal_left(const fs::path& database) {
    return fs::exists(database.string() + "-wal") || fs::exists(database.string() + "-shm");
}

// The names of the account items in a copy of the database file taken alone,
// as a backup of it would be.
std::set<std::string> names_in_copy_of(const fs::path& database) {
    const fs::path copy = database.parent_path() / "copy" / "tallybrook.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
    std::set<std::string> names;
    for (const auto& row : support::query(copy, "SELECT name FROM account_item")) names.insert(row[0]);
    return names;
}

// The write lock of the database, held by another connection: the service's
// writes wait for it.
class WriteLock {
public:
    explicit WriteLock(const fs::path& database) {
        EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriteLock() { release(); }
    void release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

const char* signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

class CleanStop : public support::InitializedService, public testing::WithParamInterface<int> {};

TEST_P(CleanStop, FinishesTheWritesUnderWayAndLeavesTheDatabaseFileWhole) {
    std::set<std::string> answered;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "before " + std::to_string(i);
        post("/account_items/json", support::account_item(0, 2024, 100 + i, name, 1, "#a0b1c2"));
        answered.insert(name);
    }
    ASSERT_TRUE(fs::exists(service.database().string() + "-wal")) << "the rows are still in the log";

    support::HttpConnection idle(port);
    ASSERT_EQ(idle.request("GET", "/account_items/json?year=2024").status, 200);
    support::WebSocketClient relay(port, "/websockets?websockets=batches");

    // Writes that the service has read and that wait for the lock when the
    // signal comes.
    WriteLock lock(service.database());
    std::vector<std::future<support::HttpReply>> writes;
    for (int i = 0; i < 8; ++i) {
        writes.push_back(std::async(std::launch::async, [i] {
            return support::send("POST", "/account_items/json",
                                 support::account_item(0, 2024, 200 + i, "in flight " + std::to_string(i), 1,
                                                       "#a0b1c2"));
        }));
    }
    ASSERT_TRUE(support::eventually([&] { return support::count(service.standard_output(), "in flight ") == 8; }));
    service.signal(GetParam());

    // While they wait: nothing new is accepted, idle connections are closed.
    EXPECT_TRUE(support::eventually([] { return !support::port_open(port); }));
    EXPECT_TRUE(support::eventually([&] { return !idle.open(); }));
    EXPECT_TRUE(support::eventually([&] {
        relay.receive(10ms);
        return !relay.connected();
    }));
    EXPECT_TRUE(service.running());

    lock.release();
    for (int i = 0; i < 8; ++i) {
        const auto reply = writes[i].get();
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.header("connection"), "close") << i;
        if (reply.status == 200) answered.insert("in flight " + std::to_string(i));
    }
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_FALSE(wal_left(service.database()));
    EXPECT_EQ(names_in_copy_of(service.database()), answered);
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(signal_name(info.param)); });

// Waits, polling often, until condition holds; false after 10 s.
bool soon(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A stop asked for in the first moments, with the database already open.
TEST(CleanStopEarly, ExitsCleanlyWhenSignalledWhileStartingOrAsSoonAsItListens) {
    const struct {
        const char* when;
        int signal;
        std::function<bool(const support::Service&)> ready;
    } cases[] = {
        {"while its controllers are built", SIGTERM,
         [](const support::Service& service) {
             return service.standard_output().find("SQL FILE LOADING") != std::string::npos;
         }},
        {"while its controllers are built", SIGINT,
         [](const support::Service& service) {
             return service.standard_output().find("SQL FILE LOADING") != std::string::npos;
         }},
        {"as soon as it listens", SIGTERM, [](const support::Service&) { return support::port_open(port); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when) + ", " + signal_name(c.signal));
        support::Service service({.wait_for_port = false});
        ASSERT_TRUE(soon([&] { return c.ready(service) || !service.running(); }));
        service.signal(c.signal);
        EXPECT_EQ(service.wait(10s), 0) << service.standard_error();
        EXPECT_FALSE(wal_left(service.database()));
        EXPECT_FALSE(support::port_open(port));
    }
}

}  // namespace
