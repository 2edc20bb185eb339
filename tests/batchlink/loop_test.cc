// The work queue of the main loop and the client factories.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "utils/constants.h"

namespace {

// Records the order in which jobs ran. ran_ is written on the main loop and read from the test
// thread, hence the mutex. A job built with frees set calls io_free when done, ending its
// exclusive slot.
class Jobs {
public:
    std::function<void()> job(std::string name, bool frees = false) {
        return [this, name, frees] {
            {
                std::lock_guard lock(mutex_);
                ran_.push_back(name);
            }
            if (frees) harness::link().io_free();
        };
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ran_;
};

TEST(Loop, ExclusiveJobsWaitForIoFree) {
    auto& link = harness::link();
    Jobs jobs;
    // Precondition: no exclusive job left pending by an earlier test.
    ASSERT_FALSE(link.io_busy());

    // queueInLoop is exclusive: it sets io_busy at once, before the job runs, and "first" never
    // frees it.
    link.queueInLoop(jobs.job("first"));
    EXPECT_TRUE(link.io_busy());
    auto dropped = jobs.job("dropped");
    // While the flag is set, a second exclusive job is refused and the callable is not moved from.
    link.queueInLoop(std::move(dropped));
    EXPECT_TRUE(static_cast<bool>(dropped)) << "a dropped job stays with its caller";
    // Plain jobs pass while an exclusive one is pending, and leave the flag alone.
    link.queueInLoopAsync(jobs.job("async"));
    harness::drain();
    EXPECT_EQ(jobs.ran(), (std::vector<std::string>{"first", "async"}));
    // "first" ran without freeing, so the flag stays set until the io_free below.
    EXPECT_TRUE(link.io_busy());

    link.io_free();
    EXPECT_FALSE(link.io_busy());
    // "second" frees itself, so "third" is accepted after the drain; otherwise "third" would be
    // dropped.
    link.queueInLoop(jobs.job("second", true));
    harness::drain();
    link.queueInLoop(jobs.job("third", true));
    harness::drain();
    EXPECT_EQ(jobs.ran(), (std::vector<std::string>{"first", "async", "second", "third"}));
    EXPECT_FALSE(link.io_busy());
    // A second io_free on a free flag leaves it false.
    link.io_free();
    EXPECT_FALSE(link.io_busy());
}

TEST(Loop, ClientFactories) {
    auto& link = harness::link();
    // Both service clients point at port 5555 on the fixed base urls.
    EXPECT_EQ(link.serviceHttpClient->base_url(), vek::http_base_url + ":5555");
    EXPECT_EQ(link.serviceWsClient->base_url(), vek::ws_base_url + ":5555");

    const std::string http_host = link.httpHost;
    EXPECT_EQ(http_host, vek::http_base_url + ":5555");
    // Without a port, newHttpClient uses the url as given and leaves httpHost alone. With a port
    // it appends ":port" and stores the result in httpHost, which is why the test puts httpHost
    // back.
    EXPECT_EQ(link.newHttpClient("http://example.test")->base_url(), "http://example.test");
    EXPECT_EQ(link.httpHost, http_host);
    EXPECT_EQ(link.newHttpClient("http://example.test", 8080)->base_url(), "http://example.test:8080");
    EXPECT_EQ(link.httpHost, "http://example.test:8080");
    link.httpHost = http_host;

    const std::string ws_host = link.wsHost;
    EXPECT_EQ(ws_host, vek::ws_base_url + ":5555");
    // Port 0 is still appended, giving ":0".
    EXPECT_EQ(link.newWebSocketClient("ws://example.test", 0)->base_url(), "ws://example.test:0");
    EXPECT_EQ(link.wsHost, "ws://example.test:0");
    link.wsHost = ws_host;

    // A value left in jsonBody is discarded: the new request's body is the JSON null and jsonBody
    // is null afterwards.
    link.jsonBody["user"] = "left over";
    auto request = link.newHttpJsonRequest();
    EXPECT_TRUE(link.jsonBody.isNull());
    EXPECT_EQ(request->body(), "null");
    EXPECT_EQ(request->header("content-type"), "application/json");
}

// The framework runs once per process and is set up before it runs.
TEST(Loop, SetUpAfterRunChangesNothing) {
    auto& link = harness::link();
    // Each late call only logs a line naming its method. The unwritable log path is refused too,
    // so the log stays where it was and log_text still reads it.
    link.run();
    link.addListener("127.0.0.1", 0);
    link.registerBatchHandler("/batch/late", [] {}, "");
    link.setLogPath("/proc/no/such/folder");
    harness::drain();
    const std::string log = harness::log_text();
    for (const char* line : {"vek::web::Batchlink::run: ", "vek::web::Batchlink::addListener: ",
                             "vek::web::Batchlink::registerBatchHandler: the framework already runs",
                             "vek::web::Batchlink::setLogPath: "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

}  // namespace
