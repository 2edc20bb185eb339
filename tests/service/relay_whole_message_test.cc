// The relay tests a message as a whole: JSON followed by a NUL, or by bytes
// that are not UTF-8, is passed on to nobody, since every member of the topic
// would get it in a text frame that a WebSocket client must refuse by closing.
#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace {

constexpr unsigned short port = support::service_port;

TEST(RelayWholeMessage, OnlyMessagesThatAreJsonToTheirLastByteAreRelayed) {
    support::Service service;
    support::WebSocketClient sender(port, "/websockets?websockets=whole");
    support::WebSocketClient member(port, "/websockets?websockets=whole");
    // A peer that shows each frame's opcode and bytes as they arrive.
    support::RawWebSocket raw(port, "/websockets?websockets=whole");
    ASSERT_TRUE(raw.upgraded());
    raw.send(support::RawWebSocket::frame(0x81, "{\"joined\":1}"));
    for (auto* client : {&sender, &member}) ASSERT_EQ(client->receive(), "{\"joined\":1}");
    ASSERT_EQ(raw.receive()->payload, "{\"joined\":1}");

    using namespace std::string_literals;
    const struct {
        const char* name;
        bool binary;
        std::string message;
        bool relayed;
    } cases[] = {
        {"binary, JSON then a NUL and bytes that are not UTF-8", true, "{\"a\":1}\0\xFF\xFE"s, false},
        {"binary, JSON then a NUL", true, "{\"a\":1}\0"s, false},
        {"text, JSON then a NUL", false, "{\"a\":1}\0"s, false},
        {"text, JSON then a NUL and more JSON", false, "{\"a\":1}\0{\"b\":2}"s, false},
        {"text, a NUL inside a string", false, "{\"a\":\"x\0y\"}"s, false},
        {"binary, the same JSON alone", true, "{\"a\":1}", true},
        {"text, the same JSON alone", false, "{\"a\":1}", true},
        {"text, an escaped NUL", false, "{\"a\":\"x\\u0000y\"}", true},
    };
    int after = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "{\"after\":" + std::to_string(++after) + "}";
        if (c.binary) {
            sender.send_binary(c.message);
        } else {
            sender.send_text(c.message);
        }
        sender.send_text(marker);
        for (auto* client : {&sender, &member}) {
            if (c.relayed) EXPECT_EQ(client->receive(), c.message);
            EXPECT_EQ(client->receive(), marker);
        }
        if (c.relayed) {
            const auto relayed = raw.receive();
            ASSERT_TRUE(relayed);
            EXPECT_EQ(relayed->opcode, 1) << "a text frame";
            EXPECT_EQ(relayed->payload, c.message);
        }
        const auto next = raw.receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->payload, marker);
        ASSERT_TRUE(sender.connected());
        ASSERT_TRUE(member.connected());
    }
}

}  // namespace
