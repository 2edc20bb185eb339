// The running service under many clients at once: nothing answered 200 is
// lost or listed twice, and concurrent renewals and initializer passes end as
// if they had run one after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/seeds.h"
#include "support/service_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// One client of the load: its requests go over one kept-alive connection,
// opened again whenever the service closes it. Every answer that is not 200,
// and every request that got no answer at all, is recorded.
class LoadClient {
public:
    support::HttpReply request(const std::string& method, const std::string& target, const std::string& body = {}) {
        ++sent;
        support::HttpReply reply;
        try {
            // A connection is opened on the first request, and again after the service has closed
            // the previous one or an earlier request threw.
            if (!connection_ || !connection_->open())
                connection_ = std::make_unique<support::HttpConnection>(support::service_port);
            const support::Headers json{{"Content-Type", "application/json"}};
            // The JSON Content-Type header is sent only with a non-empty body, so GET requests go
            // out with no extra headers.
            reply = connection_->request(method, target, body, body.empty() ? support::Headers{} : json);
        } catch (const std::exception& error) {
            // Dropping the connection after a throw makes the next request open a fresh one
            // instead of reusing a broken one. The default-constructed reply is returned, and the
            // failure is recorded.
            connection_.reset();
            failures.push_back(method + " " + target + ": " + error.what());
            return reply;
        }
        // A non-200 answer is recorded but still returned, so callers such as names still parse
        // whatever body came back.
        if (reply.status != 200) failures.push_back(method + " " + target + ": " + std::to_string(reply.status));
        return reply;
    }
    support::HttpReply send(const std::string& method, const std::string& target, const Json::Value& body) {
        return request(method, target, support::compact(body));
    }
    // The listing at target: name member to id, and how often each name stands.
    std::map<std::string, std::vector<unsigned>> names(const std::string& target, const char* name_key) {
        // Each row's name_key value collects every id listed under it. A name listed twice ends up
        // as, say, {"c0-1": [7, 12]}, which the size checks count as doubled.
        std::map<std::string, std::vector<unsigned>> found;
        for (const auto& row : support::parse_json(request("GET", target).body))
            found[row[name_key].asString()].push_back(row["id"].asUInt());
        return found;
    }

    // sent counts every call, including calls that threw before any answer.
    int sent = 0;
    std::vector<std::string> failures;

private:
    std::unique_ptr<support::HttpConnection> connection_;
};

// Items are posted with id 0 and a category derived from the code. For example, code 1003 gives
// category 1003 % 6 = 1.
Json::Value item(unsigned year, unsigned code, const std::string& name) {
    return support::account_item(0, year, code, name, code % 6, "#123456");
}

// An entry booked between two account codes of its year.
Json::Value entry(unsigned year, unsigned i, const std::string& text, unsigned debit, unsigned credit) {
    char date[32];
    // The time fields come from i. For example, year 2031 and i = 30 give month 1 + 30 % 12 = 7,
    // day 1 + 30 % 28 = 3, hour 6 and minute 30, so "2031-07-03 06:30:00".
    std::snprintf(date, sizeof date, "%u-%02u-%02u %02u:%02u:00", year, 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    return support::journal_entry(date, debit, 5, credit, 5, 1, text, false);
}

std::string items_of(unsigned year) { return "/account_items/json?year=" + std::to_string(year); }
std::string journals_of(unsigned year) { return "/journals/json?year=" + std::to_string(year); }

// Every name of expected stands exactly once in listed, and nothing else.
void expect_listed_once(const std::map<std::string, std::vector<unsigned>>& listed,
                        const std::set<std::string>& expected, const std::string& what) {
    // A name with no row counts as missing. A name with more than one id counts as doubled.
    std::size_t missing = 0, doubled = 0, unexpected = 0;
    for (const auto& name : expected) {
        auto found = listed.find(name);
        if (found == listed.end()) ++missing;
        else if (found->second.size() != 1) ++doubled;
    }
    // Any listed name outside expected counts once, however many ids it has.
    for (const auto& [name, ids] : listed) unexpected += expected.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << what;
    EXPECT_EQ(doubled, 0u) << what;
    EXPECT_EQ(unexpected, 0u) << what;
}

// Creators write 32 × 200 = 6400 items and 6400 entries into shared_year. Each deleter owns year
// 2040 + d, and each of its 4 rounds adds 25 rows of each kind.
constexpr unsigned shared_year = 2031;
constexpr int creators = 32;
constexpr int rows_per_creator = 200;
constexpr int deleters = 8;
constexpr int deleter_rounds = 4;
constexpr int rows_per_round = 25;

TEST(Load, ManyClientsAtOnceLoseNothingAndListEachRowOnce) {
    support::Service service;
    ASSERT_EQ(support::get("/initializers/json").status, 200);

    // The vector is sized before any thread starts, so the references the threads take stay valid.
    // Each thread touches only its own client.
    std::vector<LoadClient> clients(creators + deleters);
    // What each deleter left in its own year.
    std::vector<std::set<std::string>> kept_items(deleters), kept_entries(deleters);
    // Deleter threads append here concurrently, so every push happens under mismatches_mutex.
    std::vector<std::string> mismatches;
    std::mutex mismatches_mutex;

    // Creators share one year: each adds its items and entries, one of each
    // in turn, every entry booked between its creator's first two items.
    auto create = [&](int k) {
        LoadClient& client = clients[k];
        // Codes run from 1000 × k to 1000 × k + 199, so creators never share a code. For example,
        // k = 3 uses 3000 to 3199.
        const unsigned first = 1000 * k;
        for (int i = 0; i < rows_per_creator; ++i) {
            const std::string name = "c" + std::to_string(k) + "-" + std::to_string(i);
            client.send("POST", "/account_items/json", item(shared_year, first + i, name));
            // Debit and credit are the codes of this creator's items 0 and 1. The final check
            // matches them by name.
            client.send("POST", "/journals/json", entry(shared_year, i, name, first, first + 1));
        }
    };
    // Deleters each own a year: they add rows, find them in the listing,
    // delete every other one by its id, and check the listing after each step.
    auto create_and_delete = [&](int d) {
        LoadClient& client = clients[creators + d];
        // Only this thread writes this year, so its listings must match the kept sets exactly at
        // every check.
        const unsigned year = 2040 + d;
        // A differing listing is collected as a mismatch under the lock. The listing is returned
        // so its ids can drive the deletions.
        auto check = [&](const std::string& target, const char* key, const std::set<std::string>& expected) {
            const auto listed = client.names(target, key);
            std::set<std::string> names;
            bool once = true;
            for (const auto& [name, ids] : listed) {
                names.insert(name);
                // once turns false as soon as any name maps to more than one id.
                once = once && ids.size() == 1;
            }
            if (names != expected || !once) {
                std::lock_guard lock(mismatches_mutex);
                mismatches.push_back(target + " round listing differs");
            }
            return listed;
        };
        for (int round = 0; round < deleter_rounds; ++round) {
            std::vector<std::string> added;
            for (int i = 0; i < rows_per_round; ++i) {
                const std::string name = "d" + std::to_string(d) + "-" + std::to_string(round) + "-" + std::to_string(i);
                // Codes restart per round at 100 × round. For example, round 2 and i = 7 give code
                // 207, and that entry is booked between codes 200 and 201.
                client.send("POST", "/account_items/json", item(year, 100 * round + i, name));
                client.send("POST", "/journals/json", entry(year, i, name, 100 * round, 100 * round + 1));
                // A name is expected as soon as it is sent. If the POST was not answered 200, the
                // failure is recorded and the next check reports a mismatch.
                kept_items[d].insert(name);
                kept_entries[d].insert(name);
                added.push_back(name);
            }
            const auto items = check(items_of(year), "name", kept_items[d]);
            const auto entries = check(journals_of(year), "journal_description", kept_entries[d]);
            // Indices 0, 2, …, 24 are deleted: 13 of the 25 rows in each round. That leaves 12 per
            // round, or 48 items and 48 entries after all four rounds.
            for (std::size_t i = 0; i < added.size(); i += 2) {
                const std::string& name = added[i];
                // Only a name found in the listing is deleted and removed from the kept set, so
                // the sets reflect only the deletions actually sent.
                if (auto found = items.find(name); found != items.end()) {
                    Json::Value body = item(year, 100 * round + static_cast<unsigned>(i), name);
                    // The row is picked by the id taken from the listing. front() is that row's
                    // only id when the name is listed once.
                    body["id"] = found->second.front();
                    client.send("DELETE", "/account_items/json", body);
                    kept_items[d].erase(name);
                }
                if (auto found = entries.find(name); found != entries.end()) {
                    Json::Value body = entry(year, static_cast<unsigned>(i), name, 0, 0);
                    body["id"] = found->second.front();
                    client.send("DELETE", "/journals/json", body);
                    kept_entries[d].erase(name);
                }
            }
            // The post-deletion checks here also hold the next round's starting state to the same
            // exact match.
            check(items_of(year), "name", kept_items[d]);
            check(journals_of(year), "journal_description", kept_entries[d]);
        }
    };

    // The timing covers only the concurrent phase, from starting the threads until the last one is
    // joined.
    const auto start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (int k = 0; k < creators; ++k) threads.emplace_back(create, k);
        // All 40 threads are started before any join, so the creators and deleters overlap.
        for (int d = 0; d < deleters; ++d) threads.emplace_back(create_and_delete, d);
        for (auto& thread : threads) thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int sent = 0;
    std::vector<std::string> failures;
    // The clients are merged only after every thread has joined, so no lock is needed.
    for (const auto& client : clients) {
        sent += client.sent;
        failures.insert(failures.end(), client.failures.begin(), client.failures.end());
    }
    // The streamed message is evaluated only when the expectation fails, so front() only ever runs
    // on a non-empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " requests not answered 200, first: " << failures.front();
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " listings differ, first: " << mismatches.front();
    std::printf("load: %d requests from %d clients in %.2f s, %.0f requests/s\n", sent, creators + deleters, seconds,
                sent / seconds);
    ::testing::Test::RecordProperty("requests", sent);
    ::testing::Test::RecordProperty("requests_per_second", static_cast<int>(sent / seconds));

    // Afterwards: every row created and not deleted, listed exactly once.
    std::set<std::string> created;
    // This rebuilds the 6400 names the creators sent; with no deletions in shared_year, all of
    // them must remain.
    for (int k = 0; k < creators; ++k)
        for (int i = 0; i < rows_per_creator; ++i) created.insert("c" + std::to_string(k) + "-" + std::to_string(i));
    // A fresh client with its own connection, so it has its own failure list for the final
    // assertion.
    LoadClient checker;
    expect_listed_once(checker.names(items_of(shared_year), "name"), created, "shared items");
    const auto entries = checker.request("GET", journals_of(shared_year)).json();
    std::map<std::string, std::vector<unsigned>> entry_names;
    std::size_t unjoined = 0;
    for (const auto& row : entries) {
        const std::string text = row["journal_description"].asString();
        entry_names[text].push_back(row["id"].asUInt());
        // The creator prefix is the text before the first dash. For example, "c12-57" gives "c12",
        // so the entry must name "c12-0" as debit and "c12-1" as credit.
        const std::string creator = text.substr(0, text.find('-'));
        if (row["debit_account_name"].asString() != creator + "-0" ||
            row["credit_account_name"].asString() != creator + "-1")
            ++unjoined;
    }
    expect_listed_once(entry_names, created, "shared entries");
    EXPECT_EQ(unjoined, 0u) << "entries listed without the names of their creator's first two items";
    // Each deleter year must list exactly what its kept sets still hold.
    for (int d = 0; d < deleters; ++d) {
        expect_listed_once(checker.names(items_of(2040 + d), "name"), kept_items[d], "items of a deleter");
        expect_listed_once(checker.names(journals_of(2040 + d), "journal_description"), kept_entries[d],
                           "entries of a deleter");
    }
    EXPECT_TRUE(checker.failures.empty()) << checker.failures.front();
}

// Runs each of requests on its own connection, all released at the same
// moment; returns the replies and whether every one was still in flight when
// the first answer came.
struct Together {
    // The replies are stored in the same order as the requests.
    std::vector<support::HttpReply> replies;
    // This is false when any request was sent at or after another request's answer arrived.
    bool overlapped = false;
};
Together at_once(const std::vector<std::function<support::HttpReply(support::HttpConnection&)>>& requests) {
    Together result;
    result.replies.resize(requests.size());
    std::vector<Clock::time_point> sent(requests.size()), answered(requests.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::size_t waiting = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // i is captured by value so each thread keeps its own index. Everything else is shared by
        // reference and outlives the join.
        threads.emplace_back([&, i] {
            // The connection is opened before the barrier, so connection setup is not part of the
            // race.
            support::HttpConnection connection(support::service_port);
            {
                std::unique_lock lock(mutex);
                ++waiting;
                // The notify lets the main thread re-check waiting; the same condition variable
                // later carries go back to the threads.
                ready.notify_all();
                ready.wait(lock, [&] { return go; });
            }
            sent[i] = Clock::now();
            result.replies[i] = requests[i](connection);
            answered[i] = Clock::now();
        });
    }
    {
        std::unique_lock lock(mutex);
        // go is set only once every thread has connected and is waiting.
        ready.wait(lock, [&] { return waiting == requests.size(); });
        go = true;
        ready.notify_all();
    }
    for (auto& thread : threads) thread.join();
    // Every pair is compared. For example, answered[0] at t5 and sent[1] at t6 means request 1
    // started after request 0 had finished, so the requests did not overlap.
    result.overlapped = true;
    for (std::size_t i = 0; i < requests.size(); ++i)
        for (std::size_t j = 0; j < requests.size(); ++j)
            if (sent[j] >= answered[i]) result.overlapped = false;
    return result;
}

TEST(Load, TwoRenewalsAtOnceEndAsTwoInARow) {
    constexpr int rows = 600;
    const std::string renewal = R"({"year":2025})";
    auto renew = [&](support::HttpConnection& connection) {
        return connection.request("POST", "/renewal/json", renewal, {{"Content-Type", "application/json"}});
    };

    // These are the renewal tables after two renewals run one after the other. With 600 seeded
    // rows, the size check expects 1800 + 600 + 2 × 801 = 4002 rows.
    std::vector<std::vector<std::string>> in_a_row;
    {
        support::Service service;
        ASSERT_EQ(support::get("/initializers/json").status, 200);
        support::seed_year(service.database(), 2024, rows);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(support::send_text("POST", "/renewal/json", renewal).status, 200);
        in_a_row = support::renewal_tables(service.database());
    }
    // Two renewal descriptions, and every statement of category 3 or 4 booked twice.
    ASSERT_EQ(in_a_row.size(), static_cast<std::size_t>(rows * 3 + rows + 2 * (rows + 1 + rows / 3)));

    // A fresh service with the same seed, so the concurrent run starts from the same state as the
    // sequential one.
    support::Service service;
    ASSERT_EQ(support::get("/initializers/json").status, 200);
    support::seed_year(service.database(), 2024, rows);
    const auto together = at_once({renew, renew});
    EXPECT_TRUE(together.overlapped) << "the two renewals did not run at the same time";
    for (const auto& reply : together.replies) EXPECT_EQ(reply.status, 200);
    // Running two renewals at once must leave exactly the tables two renewals in a row left.
    EXPECT_EQ(support::renewal_tables(service.database()), in_a_row);
}

TEST(Load, TwoInitializerPassesAtOnceMakeNineTablesAndNineRecords) {
    // Index 0 is the JSON initializer route and index 1 is the page route.
    const std::function<support::HttpReply(support::HttpConnection&)> routes[] = {
        [](support::HttpConnection& connection) { return connection.request("GET", "/initializers/json"); },
        [](support::HttpConnection& connection) { return connection.request("GET", "/initializers"); },
    };
    const struct {
        int first, second;
    } cases[] = {{0, 0}, {0, 1}, {1, 1}};
    for (const auto& c : cases) {
        // The trace reads, for example, "0 with 1", naming the route indices of the failing case.
        SCOPED_TRACE(std::to_string(c.first) + " with " + std::to_string(c.second));
        support::Service service;
        const auto together = at_once({routes[c.first], routes[c.second]});
        for (const auto& reply : together.replies) EXPECT_EQ(reply.status, 200);
        const auto tables = support::query(
            service.database(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        // The sqlite_ internal tables are excluded, so only the service's own tables are counted.
        EXPECT_EQ(tables[0][0], "9");
        // Nine distinct table names in nine rows means one initializer record per table, with none
        // written twice.
        const auto records = support::query(service.database(), "SELECT count(DISTINCT table_name), count(*) FROM initializer");
        EXPECT_EQ(records[0], (std::vector<std::string>{"9", "9"}));
    }
}

}  // namespace
