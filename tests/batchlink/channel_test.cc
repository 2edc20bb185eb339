// The batch channel: its upgrade and pings, seen by the batch program's own
// endpoint, and its messages through the service's relay.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/support.h"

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

class Received {
public:
    framework::WebSocketClient::MessageHandler handler() {
        return [this](std::string&& message, const std::shared_ptr<framework::WebSocketClient>&,
                      framework::WebSocketMessageType) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        };
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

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

TEST(Channel, FailedConnectLeavesItClosed) {
    unsigned short closed = 1;  // the first port on which nothing listens
    while (support::port_open(closed)) ++closed;
    ChannelTarget target("ws://127.0.0.1", closed);
    auto& link = harness::link();
    link.b_connect();
    ASSERT_TRUE(support::eventually(
        [] { return harness::log_text().find("vek::web::Batchlink::b_connect: ") != std::string::npos; }));
    EXPECT_EQ(link.serviceWsClient->connection(), nullptr);
    // The batch program goes on: its loop still runs.
    harness::drain();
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

}  // namespace
