// The log under load, where its records go out in batches: a write answered
// 200 already has its statement and its payload in the log, and a stop in the
// middle of the load leaves every record of every write the service took;
// records that no answer waits for are all written when the service stops.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

using namespace std::chrono_literals;

constexpr int clients = 16;
constexpr int writes_each = 150;
constexpr int stop_after = clients * writes_each / 2;  // answers before the signal

std::string name_of(int client, int write) { return "logged " + std::to_string(client) + "-" + std::to_string(write); }

// The payload record of one write, as the styled form writes its name.
std::string payload_line(const std::string& name) { return "\t\"name\" : \"" + name + "\""; }

class LogUnderLoad : public support::InitializedService {};

TEST_F(LogUnderLoad, AnsweredWritesAreLoggedAndAStopLosesNoRecord) {
    std::atomic<int> answered_count{0};
    std::atomic<int> missing_when_answered{0};
    std::mutex answered_mutex;
    std::set<std::string> answered;
    std::atomic<bool> signalled{false};

    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            try {
                support::HttpConnection connection(support::service_port);
                for (int write = 0; write < writes_each; ++write) {
                    const std::string name = name_of(client, write);
                    const auto body = support::compact(
                        support::account_item(0, 2030, client * 1000 + write, name, 1, "#a0b1c2"));
                    const auto reply = connection.request("POST", "/account_items/json", body,
                                                          {{"Content-Type", "application/json"}});
                    if (reply.status != 200) break;
                    {
                        std::lock_guard lock(answered_mutex);
                        answered.insert(name);
                    }
                    // Read at once, as a client that checks the log upon its answer would.
                    if (write % 25 == 0 && !signalled &&
                        service.standard_output().find(payload_line(name)) == std::string::npos) {
                        ++missing_when_answered;
                    }
                    if (++answered_count == stop_after) {
                        signalled = true;
                        service.signal(SIGTERM);
                    }
                }
            } catch (const std::exception&) {
                // The stop closed the connection, or refused a new one.
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(signalled) << "the load ended before the stop";
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(missing_when_answered, 0) << "payload records not yet in the log when their writes were answered";

    const std::string log = service.standard_output();
    ASSERT_GE(answered.size(), static_cast<std::size_t>(stop_after));
    std::size_t missing = 0;
    for (const auto& name : answered) {
        if (support::count(log, payload_line(name) + ",\n") != 1) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " writes answered 200";
    // Each write took logs its statement before its payload.
    EXPECT_GE(support::count(log, "INFO  INSERT INTO account_item"), answered.size());
    EXPECT_EQ(log.back(), '\n');
}

// The relay's debug records follow no answer: a burst of them made just
// before the stop is in the log once the service has ended.
TEST(LogAtStop, RecordsMadeJustBeforeAStopAreWritten) {
    support::Service service({.prepare = [](const std::filesystem::path& root) {
        const auto file = root / "share/config/tallybrook/config.json";
        Json::Value config;
        std::ifstream(file) >> config;
        config["app"]["log"]["log_level"] = "DEBUG";
        std::ofstream(file) << config;
    }});
    constexpr int messages = 400;
    support::WebSocketClient client(support::service_port, "/websockets?websockets=burst");
    for (int i = 0; i < messages; ++i) client.send_text("{\"n\":" + std::to_string(i) + "}");
    // Its own last message back: every one of them has been received and logged.
    const std::string last = "{\"n\":" + std::to_string(messages - 1) + "}";
    bool back = false;
    while (auto text = client.receive(5s)) {
        if (*text == last) {
            back = true;
            break;
        }
    }
    ASSERT_TRUE(back);
    client.close();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(support::count(service.standard_output(), "recv a message"), static_cast<std::size_t>(messages));
}

}  // namespace
