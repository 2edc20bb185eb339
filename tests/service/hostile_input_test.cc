// What a hostile or broken client may send: each gets a clear status (or a
// WebSocket close code), nothing of it is stored, and the service goes on
// serving everyone else.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

constexpr unsigned short port = support::service_port;

// How long a client on a plain socket waits for the service's bytes.
constexpr auto raw_wait = std::chrono::seconds(5);

std::string random_bytes(std::size_t size) {
    // The generator is seeded with a fixed value on every call, so each call of the same size
    // returns the same bytes and runs repeat exactly; the two random cases below therefore differ
    // only in the Content-Type header.
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

using HostileInput = support::InitializedService;

// Each malformed body is POSTed, must be refused with its status and an empty body, and must leave
// nothing stored; the valid item posted last shows the service still accepts writes after all of
// them.
TEST_F(HostileInput, BodiesThatAreNoValidItemAreRefusedAndNothingIsStored) {
    const Json::Value item = support::account_item(0, 2024, 100, "cash", 1, "#a0b1c2");
    const std::string valid = support::compact(item);
    // 10,000 opening brackets followed by 10,000 closing ones: well-formed JSON syntax, nested far
    // deeper than an account item could be, and still refused with 400.
    const std::string nested = std::string(10000, '[') + std::string(10000, ']');
    const struct {
        const char* name;
        std::string body;
        bool declared_json;
        int status;
    } cases[] = {
        {"random bytes", random_bytes(4096), true, 400},
        {"random bytes, not declared", random_bytes(4096), false, 400},
        {"truncated JSON", valid.substr(0, valid.size() / 2), true, 400},
        {"10,000 nested arrays", nested, true, 400},
        {"10,000 nested arrays as a member", support::body_with(item, "name", nested), true, 400},
        {"year 1e400", support::body_with(item, "year", "1e400"), true, 400},
        {"year -1", support::body_with(item, "year", "-1"), true, 400},
        {"year 2^64", support::body_with(item, "year", "18446744073709551616"), true, 400},
        {"code 2^64", support::body_with(item, "code", "18446744073709551616"), true, 400},
        {"over the size limit", valid + std::string(1 << 20, ' '), true, 413},
    };
    // The last case appends 1 << 20 = 1,048,576 spaces to a valid body; trailing whitespace keeps
    // the JSON well formed, so only its size can earn the 413.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::Headers headers;
        if (c.declared_json) headers.emplace_back("Content-Type", "application/json");
        const auto reply = support::http(port, "POST", "/account_items/json", c.body, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
    }
    // An empty year's listing answers "null", so this shows no case stored a row.
    EXPECT_EQ(support::get("/account_items/json?year=2024").body, "null");
    EXPECT_EQ(support::send("POST", "/account_items/json", item).status, 200);
    EXPECT_EQ(support::listing("/account_items/json?year=2024").size(), 1u);
}

TEST_F(HostileInput, RequestLinesAndHeadersTooLongAreRefused) {
    // 100 * 1024 = 102,400 digits, far beyond any request line the service takes.
    const std::string long_year(100 * 1024, '2');
    const struct {
        const char* name;
        std::string target;
        support::Headers headers;
        int status;
    } cases[] = {
        {"query parameter of 100 KB", "/account_items/json?year=" + long_year, {}, 414},
        {"the same on the page", "/account_items?year=" + long_year, {}, 414},
        {"path of 100 KB", "/" + long_year, {}, 414},
        {"header of 60 KB", "/account_items/json?year=2024", {{"X-Filler", std::string(60 * 1024, 'x')}}, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = support::http(port, "GET", c.target, "", c.headers);
        EXPECT_EQ(reply.status, c.status);
        // Every refusal here must also tell the client that the connection will be closed.
        EXPECT_EQ(reply.header("connection"), "close");
    }
    // A normal request right after the refusals must still be served.
    EXPECT_EQ(support::get("/account_items/json?year=2024").status, 200);
}

// A thousand clients that connect and send nothing take a descriptor each;
// the service, started with the soft limit of many shells (1024), still
// serves the next one.
TEST(ManyConnections, AThousandIdleOnesLeaveTheServiceServing) {
    // The test process holds the 1,000 client sockets itself, so its own soft limit must be raised
    // to 4096 first; a hard limit below that cannot be raised and skips the test.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // The service gets a 1024 limit of its own, so the 1,000 idle connections take most of its
    // descriptors.
    support::Service service({.open_files = 1024});
    std::vector<std::unique_ptr<support::RawSocket>> idle;
    // Each RawSocket keeps one connection open and sends nothing; the index in the message shows
    // which connection failed to open.
    for (int i = 0; i < 1000; ++i)
        ASSERT_NO_THROW(idle.push_back(std::make_unique<support::RawSocket>(port, raw_wait))) << i;
    EXPECT_EQ(support::get("/initializers/json").status, 200);
    EXPECT_EQ(support::get("/account_items/json?year=2024").status, 200);
    // Closing all the idle clients must leave the service running and still answering.
    idle.clear();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(support::get("/account_items/json?year=2024").status, 200);
}

using support::RawWebSocket;

TEST_F(HostileInput, BrokenWebSocketFramesCloseTheirConnectionOnly) {
    // The listener joins the "hostile" topic before any broken peer, so it would receive anything
    // the broken frames leaked into the relay.
    auto listener = std::make_unique<support::WebSocketClient>(port, "/websockets?websockets=hostile");
    // 1002 and 1009 are the WebSocket close codes for a protocol error and for a message too big.
    const int protocol_error = 1002;
    const int too_big = 1009;
    const struct {
        const char* name;
        std::function<void(RawWebSocket&)> send;
        int code;
    } cases[] = {
        {"unmasked", [](RawWebSocket& peer) { peer.send(RawWebSocket::frame(0x81, "{}", false)); },
         protocol_error},
        {"reserved bits", [](RawWebSocket& peer) { peer.send(RawWebSocket::frame(0xc1, "{}")); },
         protocol_error},
        {"announcing 2^40 bytes",
         [](RawWebSocket& peer) { peer.send(RawWebSocket::frame(0x81, "{", true, std::uint64_t(1) << 40)); },
         too_big},
        {"one frame over the message limit",
         [](RawWebSocket& peer) { peer.send(RawWebSocket::frame(0x82, std::string(200 * 1024, ' '))); },
         too_big},
        {"fragmented without end",
         [](RawWebSocket& peer) {
             // Continuation frames until the server stops taking them.
             if (!peer.send(RawWebSocket::frame(0x01, "[" + std::string(1024, ' ')))) return;
             for (int i = 0; i < 64; ++i) {
                 if (!peer.send(RawWebSocket::frame(0x00, std::string(8 * 1024, ' ')))) return;
             }
         },
         too_big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh upgraded connection on the same topic, so one case's close cannot
        // hide another's.
        RawWebSocket peer(port, "/websockets?websockets=hostile", raw_wait);
        ASSERT_TRUE(peer.upgraded());
        c.send(peer);
        EXPECT_EQ(peer.close_code(), c.code);
    }
    // The relay goes on: nothing of the broken frames reached the topic.
    listener->send_text("{\"still\":\"relayed\"}");
    // The listener must get its own message back, and as the first thing it receives, so nothing
    // from the broken peers was relayed before it.
    EXPECT_EQ(listener->receive(), "{\"still\":\"relayed\"}");
}

}  // namespace
