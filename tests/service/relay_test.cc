// The WebSocket relay on "/websockets" against the running service: JSON goes
// to every connection of the sender's topic, anything else to nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "support/processes.h"
#include "support/service_helpers.h"
#include "support/tuned_socket.h"

namespace {

namespace fs = std::filesystem;
using Client = std::unique_ptr<support::WebSocketClient>;

constexpr unsigned short port = support::service_port;

// A connection whose own JSON text has come back to it, so it is subscribed;
// the members of its topic that joined before it get that text as well.
Client join(const std::string& target, std::initializer_list<support::WebSocketClient*> members = {}) {
    static int joined = 0;
    auto client = std::make_unique<support::WebSocketClient>(port, target);
    const std::string probe = "{\"joined\":" + std::to_string(++joined) + "}";
    client->send_text(probe);
    EXPECT_EQ(client->receive(), probe) << target;
    for (auto* member : members) EXPECT_EQ(member->receive(), probe) << target;
    return client;
}

Client join_topic(const std::string& topic, std::initializer_list<support::WebSocketClient*> members = {}) {
    return join("/websockets?websockets=" + topic, members);
}

// Nothing reached the client before a marker that it sends itself: what the
// relay passes on arrives in the order it was published.
void expect_nothing_before_marker(support::WebSocketClient& client, const std::string& marker) {
    client.send_text(marker);
    EXPECT_EQ(client.receive(), marker);
}

using Relay = support::InitializedService;

TEST_F(Relay, JsonReachesItsTopicOnlyTheSenderIncluded) {
    auto first = join_topic("batches");
    auto second = join_topic("batches", {first.get()});
    auto other = join_topic("other");

    const std::string run = R"({"batch":"/jobs/nightly","status":1})";
    first->send_text(run);
    EXPECT_EQ(first->receive(), run);
    EXPECT_EQ(second->receive(), run);
    expect_nothing_before_marker(*other, R"({"marker":"other"})");

    // Scalars are JSON too; the batch client's ping text is not.
    const struct {
        std::string text;
        bool relayed;
    } texts[] = {
        {"42", true}, {"\"batches\"", true}, {"true", true}, {"WebSocket Ping Polling Meesage.", false},
        {"{\"a\":", false}, {"", false},
    };
    int after = 0;
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        const std::string marker = "{\"after\":" + std::to_string(++after) + "}";
        second->send_text(t.text);
        second->send_text(marker);
        for (auto* client : {first.get(), second.get()}) {
            if (t.relayed) EXPECT_EQ(client->receive(), t.text);
            EXPECT_EQ(client->receive(), marker);
        }
        EXPECT_TRUE(second->connected());
    }

    // Blanks, line breaks and comments that the JSON test accepts arrive as sent.
    const std::string styled = "{ \"a\" : 1 ,\n\t/* note */ \"b\" : [ 1 , 2 ] } // end\n";
    first->send_text(styled);
    EXPECT_EQ(first->receive(), styled);
    EXPECT_EQ(second->receive(), styled);
    expect_nothing_before_marker(*other, R"({"marker":"other again"})");
}

TEST_F(Relay, BinaryFramesAndPingsWithJsonAreRelayedAsText) {
    auto sender = join_topic("frames");
    support::RawWebSocket peer(port, "/websockets?websockets=frames");
    ASSERT_TRUE(peer.upgraded());
    // The raw peer's own text comes back to it: it is subscribed.
    peer.send(support::RawWebSocket::frame(0x81, "{\"raw\":1}"));
    auto probe = peer.receive();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->payload, "{\"raw\":1}");
    EXPECT_EQ(sender->receive(), "{\"raw\":1}");

    sender->send_binary("[1,2]");
    EXPECT_EQ(sender->receive(), "[1,2]");
    auto binary = peer.receive();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->opcode, 1) << "a text frame";
    EXPECT_EQ(binary->payload, "[1,2]");

    // A ping is answered with a pong and, when it carries JSON, relayed.
    sender->ping("{\"ping\":true}");
    EXPECT_EQ(sender->receive_pong(), "{\"ping\":true}");
    EXPECT_EQ(sender->receive(), "{\"ping\":true}");
    auto ping = peer.receive();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, 1);
    EXPECT_EQ(ping->payload, "{\"ping\":true}");

    sender->ping("WebSocket Ping Polling Meesage.");
    EXPECT_EQ(sender->receive_pong(), "WebSocket Ping Polling Meesage.");
    sender->send_binary("not json");
    expect_nothing_before_marker(*sender, "{\"marker\":1}");
    auto marker = peer.receive();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->payload, "{\"marker\":1}");
}

TEST_F(Relay, WithoutTheQueryParameterTheTopicIsTheEmptyText) {
    auto plain = join("/websockets");
    auto other_parameter = join("/websockets?topic=batches", {plain.get()});
    auto batches = join_topic("batches");

    other_parameter->send_text("[\"to the empty topic\"]");
    EXPECT_EQ(plain->receive(), "[\"to the empty topic\"]");
    EXPECT_EQ(other_parameter->receive(), "[\"to the empty topic\"]");
    expect_nothing_before_marker(*batches, R"({"marker":"batches"})");
}

// A member that sends and never reads gets its own texts back, and they wait
// in the service for it; past the bound of its queue it is closed. The
// service keeps its memory, and the member that reads gets every text.
TEST_F(Relay, AMemberThatNeverReadsIsClosedAndTheTopicGoesOn) {
    const pid_t pid = support::process_of(service);
    ASSERT_GT(pid, 0);
    const std::size_t resident_before = support::resident_bytes(pid);
    std::atomic<bool> measuring{true};
    std::atomic<std::size_t> most_resident{0};
    std::thread gauge([&] {
        while (measuring) {
            most_resident = std::max<std::size_t>(most_resident, support::resident_bytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    auto reader = join_topic("busy");
    std::vector<std::string> read;  // what the reader received, without the texts' padding
    std::atomic<std::size_t> numbered{0};
    std::thread reading([&] {
        while (auto text = reader->receive(std::chrono::seconds(20))) {
            read.push_back(text->substr(0, 16));
            if (text->starts_with("{\"n\":")) ++numbered;
            if (*text == "{\"end\":1}") break;
        }
    });

    // The member that never reads, its receive window kept small.
    support::TunedSocket silent(port, 4096);
    ASSERT_TRUE(silent.send("GET /websockets?websockets=busy HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        auto byte = silent.receive(1);
        ASSERT_FALSE(byte.empty()) << head;
        head += byte;
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;

    // 2,000 JSON texts of 100 KB, never more than 30 ahead of the reader, so
    // that only the silent member falls behind.
    const std::string padding(100 * 1024, 'x');
    int sent = 0;
    for (; sent < 2000; ++sent) {
        if (!support::eventually([&] { return numbered + 30 >= static_cast<std::size_t>(sent); },
                                 std::chrono::seconds(10)))
            break;
        const std::string text = "{\"n\":" + std::to_string(sent) + ",\"pad\":\"" + padding + "\"}";
        if (!silent.send(support::RawWebSocket::frame(0x81, text))) break;
    }
    // Its connection ends; what it had not read is all it gets.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && !silent.receive().empty()) {
    }
    EXPECT_NE(silent.end(), support::TunedSocket::End::open) << "still connected after " << sent << " texts";
    EXPECT_NE(silent.end(), support::TunedSocket::End::silent);

    // The topic goes on: a later member's texts reach the reader.
    auto later = join_topic("busy");
    later->send_text("{\"end\":1}");
    reading.join();
    measuring = false;
    gauge.join();

    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), "{\"end\":1}");
    std::size_t next = 0;
    for (const auto& text : read) {
        if (!text.starts_with("{\"n\":")) continue;
        EXPECT_TRUE(text.starts_with("{\"n\":" + std::to_string(next) + ",")) << text << " where " << next << " was due";
        ++next;
    }
    EXPECT_GT(next, 0u);
    std::printf("relayed %zu of %d texts sent by the silent member; service resident %.1f MiB, at most %.1f MiB\n",
                next, sent, resident_before / 1048576.0, most_resident / 1048576.0);
    if (support::resident_memory_is_the_services) EXPECT_LT(most_resident, 64u << 20);
    EXPECT_EQ(support::count(service.standard_output(), "WebSocket whose peer does not keep up"), 1u)
        << "told once, at warn";
    EXPECT_EQ(support::get("/account_items/json?year=2024").status, 200);
}

// With the debug level on, the relay tells of connections, of text messages
// and of closes; after a close the rest of the topic goes on.
TEST(RelayLog, TellsOfTextMessagesOnlyAndSurvivesCloses) {
    support::Service service({.prepare = [](const fs::path& root) {
        const auto file = root / "share/config/tallybrook/config.json";
        Json::Value config;
        std::ifstream(file) >> config;
        config["app"]["log"]["log_level"] = "DEBUG";
        std::ofstream(file) << config;
    }});
    auto lines = [&](const std::string& text) { return support::count(service.standard_output(), text); };

    auto first = join_topic("batches");
    auto second = join_topic("batches", {first.get()});
    auto leaving = join_topic("batches", {first.get(), second.get()});
    EXPECT_TRUE(support::eventually([&] { return lines("new websocket connection!") == 3; }));

    first->send_binary("{\"binary\":1}");
    first->ping("{\"ping\":1}");
    first->send_text("not json");
    for (auto* client : {first.get(), second.get(), leaving.get()}) {
        EXPECT_EQ(client->receive(), "{\"binary\":1}");
        EXPECT_EQ(client->receive(), "{\"ping\":1}");
    }

    leaving->close();
    EXPECT_TRUE(support::eventually([&] { return lines("websocket closed!") == 1; }));
    first->send_text("{\"after\":\"close\"}");
    EXPECT_EQ(first->receive(), "{\"after\":\"close\"}");
    EXPECT_EQ(second->receive(), "{\"after\":\"close\"}");
    auto later = join_topic("batches", {first.get(), second.get()});

    // Four probes and one message were text; the binary frame, the ping and
    // the text that is not JSON were not logged as received.
    EXPECT_TRUE(support::eventually([&] { return lines("recv a message") == 5; })) << lines("recv a message");
    EXPECT_TRUE(service.running());
}

}  // namespace
