// Empty lines (CRLF) before a request line are skipped, as some clients send
// one after a body: each request is answered as if they were not there, on
// the first request of a connection and between requests. They count against
// the header's limit like the request they come before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

constexpr unsigned short port = support::service_port;

// The statuses of the answers in a stream of them, in order.
std::vector<int> statuses(const std::string& stream) {
    std::vector<int> found;
    for (std::size_t at = 0; stream.compare(at, 9, "HTTP/1.1 ") == 0;) {
        found.push_back(std::stoi(stream.substr(at + 9, 3)));
        const auto end_of_head = stream.find("\r\n\r\n", at);
        if (end_of_head == std::string::npos) break;
        std::size_t length = 0;
        const auto field = stream.find("Content-Length: ", at);
        if (field != std::string::npos && field < end_of_head) length = std::stoul(stream.substr(field + 16));
        at = end_of_head + 4 + length;
    }
    return found;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

using EmptyLines = support::InitializedService;

TEST_F(EmptyLines, BeforeARequestLineAreSkippedOnEveryRequestOfAConnection) {
    const std::string get = "GET /account_items/json?year=2024 HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /account_items/json?year=2024 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string item = support::compact(support::account_item(0, 2024, 100, "cash", 1, "#a0b1c2"));
    const std::string post = "POST /account_items/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(item.size()) + "\r\n\r\n" + item;
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // sent apart, a moment between them
        std::vector<int> answered;
        std::size_t items_after;  // the account items of 2024 then
    } cases[] = {
        {"one before the first request", {"\r\n" + last}, {200}, 0},
        {"two before the first request", {"\r\n\r\n" + last}, {200}, 0},
        {"one arriving before the request", {"\r\n", last}, {200}, 0},
        {"one whose CR and LF arrive apart", {"\r", "\n", last}, {200}, 0},
        {"one between two requests, apart", {get, "\r\n", last}, {200, 200}, 0},
        {"one between two requests, pipelined", {get + "\r\n" + last}, {200, 200}, 0},
        {"one after a POST's body", {post + "\r\n", last}, {200, 200}, 1},
        {"one after a POST's body, pipelined", {post + "\r\n" + last}, {200, 200}, 2},
        // 8,200 bytes of them: more than a header may take.
        {"a stream of them past the header's limit", {repeated("\r\n", 4100) + last}, {431}, 2},
        {"as many, apart from the request", {repeated("\r\n", 4100), last}, {431}, 2},
        {"with the request line, past the header's limit", {repeated("\r\n", 4095) + last}, {431}, 2},
        {"with the fields, past the header's limit",
         {repeated("\r\n", 4000) + "GET /account_items/json?year=2024 HTTP/1.1\r\nHost: x\r\nX-Pad: " +
          std::string(300, 'p') + "\r\n\r\n"},
         {431},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::RawSocket client(port, std::chrono::seconds(5));
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(client.send(c.pieces[i]));
        }
        const std::string received = client.receive_all();
        EXPECT_EQ(statuses(received), c.answered) << received.substr(0, 200);
        EXPECT_TRUE(client.peer_closed());
        EXPECT_EQ(support::listing("/account_items/json?year=2024").size(), c.items_after);
    }
}

}  // namespace
