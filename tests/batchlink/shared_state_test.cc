// The arguments of a run, read without a lock on the main loop while
// triggers of other batches arrive on the listener's threads. Meant for
// ThreadSanitizer as much as for the plain build.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

const std::string reader_path = "/batch/reader";
constexpr int other_count = 32;

std::string other_path(int i) { return "/batch/other/" + std::to_string(i); }
std::string other_user(int i) { return "user-" + std::to_string(i); }

struct Reading {
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<int> others_ran{0};
    std::mutex mutex;
    bool steady = false;             // the reader saw its own arguments all along
    std::vector<std::string> users;  // what the other batches read, by index
};

Reading& reading() {
    static Reading instance;
    return instance;
}

// Holds the main loop, reading its arguments over and over as batch
// programs are told to: batchArgs[its path], no lock.
void read_own_arguments() {
    auto& link = harness::link();
    auto& r = reading();
    const std::string user = link.batchArgs[reader_path].json["user"].asString();
    r.started = true;
    bool steady = !user.empty();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!r.stop && std::chrono::steady_clock::now() < deadline) {
        steady = steady && link.batchArgs[reader_path].json["user"].asString() == user &&
                 link.batchRequests[reader_path] != nullptr;
    }
    {
        std::lock_guard lock(r.mutex);
        r.steady = steady;
    }
    link.b_free(reader_path);
}

void read_other_arguments(int i) {
    auto& link = harness::link();
    const std::string user = link.batchArgs[other_path(i)].json["user"].asString();
    {
        std::lock_guard lock(reading().mutex);
        reading().users[i] = user;
    }
    link.b_free(other_path(i));
    ++reading().others_ran;
}

const bool registered = [] {
    reading().users.resize(other_count);
    harness::add_batch(reader_path, read_own_arguments);
    for (int i = 0; i < other_count; ++i) harness::add_batch(other_path(i), [i] { read_other_arguments(i); });
    return true;
}();

Json::Value body(const std::string& user) {
    Json::Value value;
    value["user"] = user;
    return value;
}

TEST(SharedState, RunReadsItsArgumentsWithoutALockWhileOtherTriggersArrive) {
    auto& r = reading();
    ASSERT_EQ(support::http_json(harness::port(), "POST", reader_path, body("reader")).status, 200);
    ASSERT_TRUE(support::eventually([&] { return r.started.load(); }));

    // Every other batch triggered once, from several threads at once, while
    // the reader holds the main loop.
    constexpr int threads = 4;
    std::vector<int> statuses(other_count);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([t, &statuses] {
            for (int i = t; i < other_count; i += threads)
                statuses[i] = support::http_json(harness::port(), "POST", other_path(i), body(other_user(i))).status;
        });
    }
    for (auto& sender : senders) sender.join();
    r.stop = true;

    for (int i = 0; i < other_count; ++i) EXPECT_EQ(statuses[i], 200) << other_path(i);
    ASSERT_TRUE(support::eventually([&] { return r.others_ran.load() == other_count; }, 10s));
    std::lock_guard lock(r.mutex);
    EXPECT_TRUE(r.steady);
    for (int i = 0; i < other_count; ++i) EXPECT_EQ(r.users[i], other_user(i));
}

}  // namespace
