// Batch triggers over HTTP on the batch program's own listener.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/support.h"

namespace {

using harness::first_path;
using harness::second_path;

// The nested array under "extra" checks that stored arguments keep their whole structure, not just
// "user".
Json::Value trigger_body(const std::string& user) {
    Json::Value body;
    body["user"] = user;
    body["extra"]["ids"].append(1);
    body["extra"]["ids"].append(2);
    return body;
}

// Uses >= so that extra runs cannot make it wait; returns false if eventually gives up.
bool ran(const std::string& path, std::size_t count) {
    return support::eventually([&] { return harness::runs(path).size() >= count; });
}

TEST(Trigger, OneRunPerBatchUntilFreed) {
    auto& link = harness::link();
    // Holding keeps the batch busy after its run, so the next trigger meets a running batch.
    harness::hold(first_path, true);
    const Json::Value first = trigger_body("alice");
    // Counts are relative to before because runs recorded for a path persist across the tests of
    // the process.
    const std::size_t before = harness::runs(first_path).size();

    EXPECT_FALSE(link.b_busy(first_path));
    EXPECT_EQ(support::http_json(harness::port(), "POST", first_path, first).status, 200);
    ASSERT_TRUE(ran(first_path, before + 1));
    auto runs = harness::runs(first_path);
    EXPECT_EQ(runs[before].json, first);
    // text holds the body as the json library restyles it, so it equals toStyledString of the
    // parsed value rather than the bytes sent.
    EXPECT_EQ(runs[before].text, first.toStyledString());
    EXPECT_EQ(runs[before].cookie, first_path);
    EXPECT_TRUE(link.b_busy(first_path));

    // Still running: refused, and neither the arguments nor the run change.
    auto busy = support::http_json(harness::port(), "POST", first_path, trigger_body("bob"));
    // Busy answers are 102 with no body and no cookie.
    EXPECT_EQ(busy.status, 102);
    EXPECT_TRUE(busy.body.empty());
    EXPECT_TRUE(busy.header("set-cookie").empty());
    harness::drain();
    EXPECT_EQ(harness::runs(first_path).size(), before + 1);
    {
        // The test thread reads batchArgs under stateMutex, unlike batch(), which reads it on the
        // loop.
        std::lock_guard lock(link.stateMutex);
        EXPECT_EQ(link.batchArgs.at(first_path).json, first);
    }
    // The refused trigger leaves a log line with the busy check and its result.
    EXPECT_NE(harness::log_text().find("Batchlink::b_busy(" + first_path + ") -> true"), std::string::npos);

    harness::hold(first_path, false);
    // Clearing the hold does not clear the flag the held run left set; b_free does.
    link.b_free(first_path);
    EXPECT_FALSE(link.b_busy(first_path));
    const Json::Value second = trigger_body("carol");
    auto again = support::http_json(harness::port(), "POST", first_path, second);
    EXPECT_EQ(again.status, 200);
    // An accepted trigger sets no cookie on its response either; the cookie the batch sees is on
    // the stored request.
    EXPECT_TRUE(again.header("set-cookie").empty());
    ASSERT_TRUE(ran(first_path, before + 2));
    EXPECT_EQ(harness::runs(first_path)[before + 1].json, second);
    // SetUp's registration logged a line naming the path.
    EXPECT_NE(harness::log_text().find("vek::web::Batchlink::registerBatchHandler: " + first_path), std::string::npos);
}

// The busy answer is final: a plain client gets the 102 status line and then
// the end of the connection, instead of waiting for a status that never
// comes; the library's own HTTP client takes the 102 as the answer.
TEST(Trigger, BusyAnswerEndsTheExchange) {
    harness::hold(first_path, true);
    const std::size_t before = harness::runs(first_path).size();
    // Starts a held run so the batch stays busy for the raw request and the client requests below.
    ASSERT_EQ(support::http_json(harness::port(), "POST", first_path, trigger_body("ivan")).status, 200);
    ASSERT_TRUE(ran(first_path, before + 1));

    const std::string body = R"({"user":"judy"})";
    support::RawSocket plain(harness::port(), std::chrono::seconds(5));
    plain.send("POST " + first_path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
    const auto received = plain.receive_all();
    // The answer must start with the 102 status line.
    EXPECT_EQ(received.rfind("HTTP/1.1 102 Processing\r\n", 0), 0u) << received;
    // One header block, nothing behind it, and the connection ended (rather
    // than the wait running out).
    EXPECT_EQ(received.find("\r\n\r\n"), received.size() - 4) << received;
    EXPECT_TRUE(plain.peer_closed()) << "the connection stayed open after the busy answer";

    // Twice on one client: the second request goes out on a new connection.
    auto client = harness::link().newHttpClient("http://127.0.0.1:" + std::to_string(harness::port()));
    for (int i = 0; i < 2; ++i) {
        auto request = std::make_shared<framework::Request>();
        request->set_method(framework::Method::post);
        request->set_path(first_path);
        request->set_json_body(trigger_body("mallory"));
        // Shared so the callback can still set it if the wait below times out first.
        auto answer = std::make_shared<std::promise<std::pair<framework::ClientResult, int>>>();
        auto answered = answer->get_future();
        client->send(
            request,
            [answer](framework::ClientResult result, const framework::ResponsePtr& response) {
                // The response can be null when the send fails; status 0 then marks it.
                answer->set_value({result, response ? response->status() : 0});
            },
            5);
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [result, status] = answered.get();
        EXPECT_EQ(result, framework::ClientResult::ok) << framework::to_string(result);
        EXPECT_EQ(status, 102);
    }

    harness::drain();
    // Neither the raw request nor the client requests started a run.
    EXPECT_EQ(harness::runs(first_path).size(), before + 1);
    harness::hold(first_path, false);
    harness::link().b_free(first_path);
}

TEST(Trigger, SimultaneousTriggersAcceptOne) {
    harness::hold(second_path, true);
    const std::size_t before = harness::runs(second_path).size();
    std::vector<std::future<int>> answers;
    // Eight triggers race on the free batch; the busy flag must be claimed once, so one gets 200
    // and seven get 102.
    for (int i = 0; i < 8; ++i) {
        answers.push_back(std::async(std::launch::async, [i] {
            return support::http_json(harness::port(), "POST", second_path, trigger_body("user" + std::to_string(i)))
                .status;
        }));
    }
    std::map<int, int> statuses;
    for (auto& answer : answers) ++statuses[answer.get()];
    EXPECT_EQ(statuses, (std::map<int, int>{{102, 7}, {200, 1}}));
    ASSERT_TRUE(ran(second_path, before + 1));
    harness::drain();
    // The drain shows that no second run was queued behind the accepted one.
    EXPECT_EQ(harness::runs(second_path).size(), before + 1);
    harness::hold(second_path, false);
    harness::link().b_free(second_path);
}

// Neither batch is held, so each frees itself after its run.
TEST(Trigger, TwoBatchesBothRun) {
    const std::size_t first_before = harness::runs(first_path).size();
    const std::size_t second_before = harness::runs(second_path).size();
    EXPECT_EQ(support::http_json(harness::port(), "POST", first_path, trigger_body("dave")).status, 200);
    EXPECT_EQ(support::http_json(harness::port(), "POST", second_path, trigger_body("erin")).status, 200);
    ASSERT_TRUE(ran(first_path, first_before + 1));
    ASSERT_TRUE(ran(second_path, second_before + 1));
    EXPECT_EQ(harness::runs(first_path).back().json["user"], "dave");
    EXPECT_EQ(harness::runs(second_path).back().json["user"], "erin");
    EXPECT_EQ(harness::runs(second_path).back().cookie, second_path);
}

TEST(Trigger, AnyMethodWithAJsonBodyTriggers) {
    const std::size_t before = harness::runs(second_path).size();
    // No content type either: the body alone counts.
    EXPECT_EQ(support::http(harness::port(), "GET", second_path, R"({"user":"frank"})").status, 200);
    ASSERT_TRUE(ran(second_path, before + 1));
    EXPECT_EQ(harness::runs(second_path).back().json["user"], "frank");
    // before + 2 is reachable only because the GET's run freed the batch.
    EXPECT_EQ(support::http(harness::port(), "PUT", second_path, R"({"user":"grace"})").status, 200);
    ASSERT_TRUE(ran(second_path, before + 2));
}

// What a trigger may change of a batch.
struct Stored {
    std::size_t runs = 0;
    bool has_flag = false;
    bool busy = false;
    Json::Value args;  // null without an entry
    std::shared_ptr<framework::Request> request;

    // The run count comes from the recorder; the flag, arguments and request are read together
    // under stateMutex.
    static Stored of(const std::string& path) {
        auto& link = harness::link();
        Stored stored;
        stored.runs = harness::runs(path).size();
        std::lock_guard lock(link.stateMutex);
        // has_flag is kept apart from busy so that a missing entry and a false one compare
        // unequal.
        stored.has_flag = link.batchBusy->count(path) != 0;
        stored.busy = stored.has_flag && link.batchBusy->at(path);
        if (link.batchArgs.count(path)) stored.args = link.batchArgs.at(path).json;
        // The request is kept by pointer, so replacing it with an equal request would still count
        // as a change.
        if (link.batchRequests.count(path)) stored.request = link.batchRequests.at(path);
        return stored;
    }
    // The defaulted comparison covers all five members: Json::Value by value and the request by
    // pointer.
    bool operator==(const Stored&) const = default;
};

// A refused trigger stores nothing and runs nothing, whether or not its batch
// is running: the body is checked before the busy flag.
TEST(Trigger, RefusedBodiesChangeNothing) {
    struct Case {
        const char* body;
        int status;
    };
    // Bodies that are not JSON get 400, and JSON that is not an object with a string "user" gets
    // 500. For example, {"user":null} parses but still gets 500.
    const Case cases[] = {
        {"", 400},
        {"not json", 400},
        {"{", 400},
        {R"({"user":5})", 500},
        {R"({"name":"x"})", 500},
        {R"({"user":{"name":"x"}})", 500},
        {R"({"user":null})", 500},
        {"null", 500},
        {R"(["user"])", 500},
        {"5", 500},
        {R"("user")", 500},
    };
    auto& link = harness::link();
    // Each case runs twice, once with the batch free and once while a held run keeps it busy, so a
    // set busy flag must not turn a bad body into 102.
    for (bool running : {false, true}) {
        harness::hold(first_path, running);
        if (running) {
            const std::size_t runs = harness::runs(first_path).size();
            ASSERT_EQ(support::http_json(harness::port(), "POST", first_path, trigger_body("heidi")).status, 200);
            ASSERT_TRUE(ran(first_path, runs + 1));
        }
        // Lets the accepted run's work on the loop finish before taking the snapshot.
        harness::drain();
        const Stored before = Stored::of(first_path);
        EXPECT_EQ(before.busy, running);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.body) + (running ? " while running" : " while free"));
            EXPECT_EQ(support::http(harness::port(), "POST", first_path, c.body,
                                    {{"Content-Type", "application/json"}})
                          .status,
                      c.status);
            harness::drain();
            // Compared after a drain, so a run wrongly queued by a refused body would show in the
            // count.
            EXPECT_TRUE(Stored::of(first_path) == before);
        }
    }
    // Bodies that are not JSON are logged with this text.
    EXPECT_NE(harness::log_text().find("request not json body"), std::string::npos);
    harness::hold(first_path, false);
    link.b_free(first_path);
}

TEST(Trigger, FlagsOfAnUntriggeredPath) {
    auto& link = harness::link();
    // An unknown path reports free.
    EXPECT_FALSE(link.b_busy("/batch/never"));
    link.b_free("/batch/never");
    std::lock_guard lock(link.stateMutex);
    // Freeing a path that was never triggered creates no entry in batchBusy.
    EXPECT_EQ(link.batchBusy->count("/batch/never"), 0u);
}

}  // namespace
