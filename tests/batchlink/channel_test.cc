// The batch channel: its upgrade and pings, seen by the batch program's own
// endpoint, and its messages through the service's relay.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/support.h"
#include "utils/constants.h"

namespace {

using namespace std::chrono_literals;

const std::string ping_text = "WebSocket Ping Polling Meesage.";

// Points the channel elsewhere for one test.
class ChannelTarget {
public:
    ChannelTarget(const std::string& host, unsigned short port)
        : saved_(harness::link().serviceWsClient), saved_host_(harness::link().wsHost) {
        harness::link().serviceWsClient = harness::link().newWebSocketClient(host, port);
    }
    ~ChannelTarget() {
        harness::link().serviceWsClient = saved_;
        harness::link().wsHost = saved_host_;
    }

private:
    std::shared_ptr<framework::WebSocketClient> saved_;
    std::string saved_host_;
};

// What the channel's handler received; the handler shares it, so that it may
// outlive the test.
class Received {
public:
    framework::WebSocketClient::MessageHandler handler() {
        return [state = state_](std::string&& message, const std::shared_ptr<framework::WebSocketClient>&,
                                framework::WebSocketMessageType) {
            std::lock_guard lock(state->mutex);
            state->messages.push_back(std::move(message));
        };
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }
    bool has(const std::string& message) {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends message on the topic "batches" of the service from a plain client,
// again and again (the channel's subscription may follow its upgrade by a
// moment), until the channel's handler has it or within passes.
bool relayed(Received& received, const std::string& message, std::chrono::milliseconds within) {
    support::WebSocketClient other(support::service_port, "/websockets?websockets=batches");
    return support::eventually(
        [&] {
            other.send_text(message);
            return support::eventually([&] { return received.has(message); }, 300ms);
        },
        within);
}

std::string attempt_line(const std::string& url, int attempt) {
    return "vek::web::Batchlink::b_connect: opening " + url + ", attempt " + std::to_string(attempt) + " - ";
}

bool logged(const std::string& line, std::chrono::milliseconds within) {
    return support::eventually([&] { return harness::log_text().find(line) != std::string::npos; }, within);
}

// The one test that waits out a ping interval.
TEST(Channel, JoinsBatchesAndPingsEveryTenSeconds) {
    ChannelTarget target("ws://127.0.0.1", harness::port());
    auto& link = harness::link();
    link.b_connect();
    ASSERT_TRUE(support::eventually([] { return harness::channel_upgrade().has_value(); }));
    EXPECT_EQ(harness::channel_upgrade()->path, "/websockets");
    EXPECT_EQ(harness::channel_upgrade()->topic, "batches");
    EXPECT_TRUE(support::eventually([&] { return link.serviceWsClient->connection() != nullptr; }));

    ASSERT_TRUE(support::eventually([] { return !harness::channel_pings().empty(); }, 15s));
    EXPECT_EQ(harness::channel_pings().front(), ping_text);
}

// Nothing listens: each attempt fails, and the pause before the next one
// doubles (1 s, then 2 s).
TEST(Channel, FailedConnectIsTriedAgainAfterGrowingPauses) {
    unsigned short closed = 1;  // the first port on which nothing listens
    while (support::port_open(closed)) ++closed;
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed);
    ChannelTarget target("ws://127.0.0.1", closed);
    auto& link = harness::link();
    link.b_connect();
    ASSERT_TRUE(logged(attempt_line(url, 1), 3s));
    const auto first = std::chrono::steady_clock::now();
    EXPECT_TRUE(logged("vek::web::Batchlink::b_connect: " + url + " network failure", 3s));
    ASSERT_TRUE(logged(attempt_line(url, 3), 10s));
    const auto elapsed = std::chrono::steady_clock::now() - first;
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LE(elapsed, 5s);
    EXPECT_EQ(link.serviceWsClient->connection(), nullptr);
    // The batch program goes on: its loop still runs.
    harness::drain();
}

// A Batchlink destroyed between attempts leaves no attempt behind, nor
// anything that reaches what it owned.
TEST(Channel, AttemptsEndWithTheirBatchlink) {
    const unsigned short closed = support::free_port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed);
    auto other = std::make_unique<vek::web::Batchlink>();
    other->serviceWsClient = other->newWebSocketClient("ws://127.0.0.1", closed);
    other->b_connect();
    ASSERT_TRUE(logged(attempt_line(url, 2), 5s));
    other.reset();
    // The third attempt was due 2 s after the second.
    std::this_thread::sleep_for(3s);
    harness::drain();
    EXPECT_EQ(harness::log_text().find(attempt_line(url, 3)), std::string::npos);
}

TEST(ServiceChannel, RelayedJsonReachesTheHandler) {
    support::Service service;
    auto& link = harness::link();
    Received received;
    EXPECT_FALSE(link.b_has_message());
    auto handler = received.handler();
    link.b_message(handler);
    EXPECT_TRUE(link.b_has_message());
    link.b_connect();
    ASSERT_TRUE(support::eventually([&] { return link.serviceWsClient->connection() != nullptr; }, 10s));

    support::WebSocketClient other(5555, "/websockets?websockets=batches");
    const std::string message = R"({"batch": "/batch/first", "state": "done"})";
    // The channel's subscription may follow its upgrade by a moment: send until it arrives.
    ASSERT_TRUE(support::eventually(
        [&] {
            other.send_text(message);
            return support::eventually([&] { return !received.messages().empty(); }, 300ms);
        },
        10s));
    EXPECT_EQ(received.messages().front(), message);

    // The default handler logs what arrives.
    link.b_message();
    EXPECT_TRUE(link.b_has_message());
    const std::string logged = R"({"batch": "/batch/second"})";
    other.send_text(logged);
    EXPECT_TRUE(support::eventually([&] { return harness::log_text().find(logged) != std::string::npos; }));

    // Only JSON texts come back to the other client: never the channel's ping.
    while (auto text = other.receive(1500ms)) EXPECT_TRUE(*text == message || *text == logged) << *text;
}

TEST(ServiceChannel, OpensAgainAfterTheServiceRestarts) {
    auto& link = harness::link();
    Received received;
    auto handler = received.handler();
    link.b_message(handler);
    {
        support::Service service;
        link.b_connect();
        ASSERT_TRUE(relayed(received, R"({"service": "first"})", 10s));
    }
    EXPECT_TRUE(support::eventually([&] { return link.serviceWsClient->connection() == nullptr; }));

    support::Service again;
    EXPECT_TRUE(relayed(received, R"({"service": "again"})", 6s));
}

// Started before the service: failed attempts, with growing pauses, until it
// comes; once open, the pause is back to 1 s for the next close.
TEST(ServiceChannel, OpensOnceTheServiceComes) {
    ASSERT_FALSE(support::port_open(support::service_port));
    auto& link = harness::link();
    Received received;
    auto handler = received.handler();
    link.b_message(handler);
    link.b_connect();
    const std::string url = vek::ws_base_url + ":5555";
    // The third attempt has failed: the next waits 4 s, the one after 8 s.
    ASSERT_TRUE(logged(attempt_line(url, 3), 10s));
    ASSERT_TRUE(support::eventually([] {
        const auto log = harness::log_text();
        return log.find("next attempt in 4 s") != std::string::npos;
    }));

    std::optional<support::Service> service;
    service.emplace();
    EXPECT_TRUE(relayed(received, R"({"service": "came"})", 10s));

    service.reset();
    service.emplace();
    EXPECT_TRUE(relayed(received, R"({"service": "came again"})", 5s));
}

}  // namespace
