// The HTTP and WebSocket server of the layer, driven over loopback: a small
// application of its own, started once per test process on a port the
// system picks.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/http.h"
#include "framework/server.h"
#include "framework/task.h"
#include "framework/view.h"
#include "framework/websocket.h"
#include "support/service_helpers.h"
#include "support/support.h"
#include "support/tuned_socket.h"
#include "text_response.h"
#include "test_app.h"

namespace {

using framework::App;
using framework::Callback;
using framework::Method;
using framework::RequestPtr;
using framework::Response;
using framework::WebSocketConnectionPtr;
using framework::WebSocketMessageType;
using test_app::text_response;

// The limit is 64 KiB, or 65536 bytes. start_app passes it to client_max_body_size, and
// RefusesBodiesOverTheLimit uses it to build one body exactly at the limit and another one byte
// over it.
constexpr std::size_t body_limit = 64 * 1024;

// Gives the word that EchoSocket puts in front of an echoed message. The default branch covers any
// value outside the five listed frame types.
const char* type_name(WebSocketMessageType type) {
    switch (type) {
        case WebSocketMessageType::text: return "text";
        case WebSocketMessageType::binary: return "binary";
        case WebSocketMessageType::ping: return "ping";
        case WebSocketMessageType::pong: return "pong";
        case WebSocketMessageType::close: return "close";
        default: return "unknown";
    }
}

// Says back what it is told, with the frame's type in front.
class EchoSocket : public framework::WebSocketController {
public:
    // Counts the open, then sends "open " followed by the topic query parameter, or "-" when there
    // is none. For example, "/socket?topic=batches" answers "open batches" and a bare "/socket"
    // answers "open -".
    void on_open(const RequestPtr& request, const WebSocketConnectionPtr& connection) override {
        ++opened;
        auto topic = request->parameters().find("topic");
        connection->send("open " + (topic == request->parameters().end() ? std::string("-") : topic->second));
    }
    // Ignores pong frames and reacts to three control words: "throw" raises out of the controller,
    // "close" closes from the server side, and "burst" sends from a detached thread. Anything else
    // comes back as the frame type, a space and the message.
    void on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                    WebSocketMessageType type) override {
        if (type == WebSocketMessageType::pong) return;  // the server's own keep-alive pings
        if (message == "throw") throw std::runtime_error("socket boom");
        if (message == "close") return connection->close();
        if (message == "burst") {
            // The thread copies the connection pointer, so its 100 sends, "0" to "99", use a
            // connection it still refers to. WebSocketCarriesEveryFrameType checks that they
            // arrive whole and in order.
            std::thread([connection] {
                for (int i = 0; i < 100; ++i) connection->send(std::to_string(i));
            }).detach();
            return;
        }
        connection->send(std::string(type_name(type)) + " " + message);
    }
    void on_close(const WebSocketConnectionPtr&) override { ++closed; }

    // The counters are atomic because the callbacks run on server threads while test threads read
    // them. Tests compare closed against the value it had before they act, since earlier tests
    // have already moved it.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

// Stays null until the first start_app. AppRun reads it to skip when the application is already
// running.
test_app::Running* started = nullptr;
// One controller shared by every WebSocket test, registered at startup under "/socket".
const auto echo_socket = std::make_shared<EchoSocket>();

// Requests whose answers a test gives when it likes.
class Held {
public:
    // Keeps the request and moves the callback in, in arrival order, under the mutex. Server
    // threads call this while test threads read.
    void add(const RequestPtr& request, Callback&& callback) {
        std::lock_guard lock(mutex_);
        held_.emplace_back(request, std::move(callback));
    }
    // The request held n-th (from 0), once it is there; nullptr after 5 s.
    RequestPtr request(std::size_t n) {
        // found is written only inside the predicate while the lock is held. eventually polls it
        // until a request sits at index n or the 5 s run out.
        RequestPtr found;
        support::eventually([&] {
            std::lock_guard lock(mutex_);
            if (held_.size() > n) found = held_[n].first;
            return found != nullptr;
        }, std::chrono::seconds(5));
        return found;
    }
    // The callback is moved out under the lock and called after the lock is released, so the
    // answer is sent without mutex_ held. at(n) throws std::out_of_range when fewer than n+1
    // requests are held.
    void answer(std::size_t n, const std::string& text) {
        Callback callback;
        {
            std::lock_guard lock(mutex_);
            callback = std::move(held_.at(n).second);
        }
        callback(text_response(text));
    }
    // Held requests pile up across tests for the whole run, so a test reads size() first and
    // counts its own requests from there.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<RequestPtr, Callback>> held_;
};
// Shared by the /hold route and AClientStillThereGetsTheAnswerItWaitsFor.
Held held;

// Registers every route of the process-wide application before it runs. Each closure made by says
// keeps its own copy of the text and answers it at once.
void add_routes(App& app) {
    auto says = [](std::string text) {
        return [text](const RequestPtr&, Callback&& callback) { callback(text_response(text)); };
    };
    app.add_route("/thing", Method::get, says("get thing"));
    app.add_route("/thing", Method::post, says("post thing"));
    // Answers with the method text itself, so a method the framework has no name for, such as
    // PURGE, still routes here and comes back as written.
    app.add_route_any_method("/any", [](const RequestPtr& request, Callback&& callback) {
        callback(text_response(request->method_text()));
    });
    // Returns the raw query beside the decoded parameter map. DecodesQueryParameters compares
    // both: the first against the exact query string, the second against the decoded form.
    app.add_route("/query", Method::get, [](const RequestPtr& request, Callback&& callback) {
        Json::Value answer;
        answer["query"] = request->query();
        answer["parameters"] = Json::objectValue;
        for (const auto& [name, value] : request->parameters()) answer["parameters"][name] = value;
        callback(Response::json(answer));
    });
    // Reports the body size even when the body did not parse, and includes "value" only when
    // json() gave a document. A body of "null" therefore reports parsed true with a null value.
    app.add_route("/json", Method::post, [](const RequestPtr& request, Callback&& callback) {
        Json::Value answer;
        answer["parsed"] = request->json() != nullptr;
        if (request->json()) answer["value"] = *request->json();
        answer["size"] = static_cast<Json::UInt64>(request->body().size());
        callback(Response::json(answer));
    });
    app.add_route("/headers", Method::get, [](const RequestPtr& request, Callback&& callback) {
        // at() is reached only when count finds the cookie, so a request without "flavour" gets
        // the body "cookie ". With "flavour=mint" the body is "cookie mint", 11 bytes, which is
        // the content-length the test expects.
        auto response = text_response("cookie " + (request->cookies().count("flavour") ? request->cookies().at("flavour") : ""));
        response->set_status(201);
        response->add_header("X-Thing", request->header("x-asked"));
        callback(response);
    });
    // An informational 102 with no final answer after it. A1xxAnswerClosesTheConnection expects
    // the server to close the connection after sending it.
    app.add_route("/processing", Method::get,
                  [](const RequestPtr&, Callback&& callback) { callback(Response::make(102)); });
    // Throws before answering. The server is expected to send 500 with an empty body and log the
    // path with its query.
    app.add_route("/throw", Method::get, [](const RequestPtr&, Callback&&) { throw std::runtime_error("boom"); });
    // Answers first, then throws. The answer already given is what the client receives.
    app.add_route("/answer-then-throw", Method::get, [](const RequestPtr&, Callback&& callback) {
        callback(text_response("answered"));
        throw std::runtime_error("late boom");
    });
    // Lets the callback be destroyed unanswered inside the handler. The test expects 500 on a
    // connection that stays usable.
    app.add_route("/drop", Method::get, [](const RequestPtr&, Callback&&) {});
    // Moves the callback into a thread that drops it 20 ms later without calling it. Destroying
    // the last unanswered callback off the server thread is also expected to give 500.
    app.add_route("/drop-elsewhere", Method::get, [](const RequestPtr&, Callback&& callback) {
        std::thread([callback = std::move(callback)] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); })
            .detach();
    });
    app.add_route("/elsewhere", Method::get, [](const RequestPtr&, Callback&& callback) {
        std::thread([callback = std::move(callback)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Callback copy = callback;
            copy(text_response("first"));
            callback(text_response("second"));
        }).detach();
    });
    app.add_route("/hold", Method::get,
                  [](const RequestPtr& request, Callback&& callback) { held.add(request, std::move(callback)); });
    // The handler runs on a server thread and hands the answer to a coroutine queued on the main
    // loop. The reply tells whether the coroutine ran on the loop's thread.
    app.add_route("/main-loop", Method::get, [](const RequestPtr& request, Callback&& callback) {
        App::instance().main_loop().queue(framework::coroutine_job(
            [request, callback = std::move(callback)]() -> framework::Task<> {
                bool on_main = App::instance().main_loop().in_loop_thread();
                callback(text_response(on_main ? "on main loop" : "elsewhere"));
                co_return;
            }));
    });
}

// Does its work once per process, guarded by started. Each process gets a log folder named by its
// pid, and the folder is wiped first so log_text sees only this run's messages.
void start_app() {
    if (started) return;
    started = new test_app::Running;
    started->log_folder = std::filesystem::temp_directory_path() / ("fwserver-" + std::to_string(::getpid()));
    std::filesystem::remove_all(started->log_folder);

    add_routes(App::instance());
    // The WebSocket controller is added through a startup hook rather than at once, unlike the
    // HTTP routes above.
    App::register_startup([] { App::instance().add_websocket("/socket", echo_socket); });
    framework::Config config;
    config.number_of_threads = 2;
    config.client_max_body_size = body_limit;
    // The idle timeout of 2 is what the idle-closing, stalled-request and stalled-WebSocket tests
    // wait out.
    config.idle_connection_timeout = 2;
    test_app::run(*started, config);
}

// Runs during static initialization, before any test. The returned pointer is kept only so the
// registration happens.
const auto* stop_app = ::testing::AddGlobalTestEnvironment(new test_app::Stop(started));

class ServerTest : public ::testing::Test {
protected:
    // Every ServerTest calls start_app, but only the first call starts anything. Later calls
    // return at once.
    void SetUp() override { start_app(); }
    unsigned short port() const { return started->port; }

    // Reads the whole log file again on each call, so a check sees everything written so far. If
    // the file cannot be opened, the result is an empty string.
    std::string log_text() const {
        std::ifstream in(started->log_folder / "tallybrook.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// /thing has only GET and POST, so DELETE and HEAD get 405. A trailing slash or a change of case
// gives 404. A query string does not affect routing.
TEST_F(ServerTest, RoutesByExactPathAndMethod) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/thing", 200, "get thing"},
        {"POST", "/thing", 200, "post thing"},
        {"GET", "/thing?year=2024", 200, "get thing"},
        {"DELETE", "/thing", 405, ""},
        {"HEAD", "/thing", 405, ""},
        {"GET", "/thing/", 404, ""},
        {"GET", "/Thing", 404, ""},
        {"GET", "/nowhere", 404, ""},
        {"GET", "/any", 200, "GET"},
        {"PATCH", "/any", 200, "PATCH"},
        {"PURGE", "/any", 200, "PURGE"},
    };
    for (const auto& c : cases) {
        // Names the method and target of the case that fails.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto reply = support::http(port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The cases cover '+' becoming a space, percent escapes decoded to UTF-8, the first of two equal
// keys winning, a bare key becoming an empty value, empty segments being skipped, and malformed
// escapes being kept as written.
TEST_F(ServerTest, DecodesQueryParameters) {
    struct Case {
        const char* query;
        const char* parameters;  // JSON
    } cases[] = {
        {"year=2024", R"({"year":"2024"})"},
        {"a=two+words&b=%E6%97%A5%2B%26", R"({"a":"two words","b":"日+&"})"},
        {"same=first&same=second", R"({"same":"first"})"},
        {"empty=&flag&&", R"({"empty":"","flag":""})"},
        {"bad=%zz%4", R"({"bad":"%zz%4"})"},
        {"", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // No '?' is added for the empty query, so the last case requests plain "/query" and
        // expects an empty parameter object.
        std::string target = std::string("/query") + (*c.query ? "?" : "") + c.query;
        auto reply = support::http(port(), "GET", target);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto answer = support::parse_json(reply.body);
        EXPECT_EQ(answer["query"].asString(), c.query);
        EXPECT_EQ(answer["parameters"], support::parse_json(c.parameters));
    }
}

// The media type is matched without regard to case and with its parameters ignored.
// "application/jsonp" does not count as JSON. The 5000-deep nested array is expected to be left
// unparsed even though it is valid syntax.
TEST_F(ServerTest, ParsesJsonOnlyWhenDeclaredAndValid) {
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        const char* content_type;
        std::string body;
        bool parsed;
    } cases[] = {
        {"application/json", R"({"a":1})", true},
        {"application/json; charset=utf-8", R"({"a":1})", true},
        {"Application/JSON", "[1,2]", true},
        {"application/json", "null", true},
        {"text/plain", R"({"a":1})", false},
        {nullptr, R"({"a":1})", false},
        {"application/jsonp", R"({"a":1})", false},
        {"application/json", "{bad", false},
        {"application/json", "", false},
        {"application/json", deep, false},
    };
    for (const auto& c : cases) {
        // The body is cut to 20 characters in the trace because the deep case is 10000 characters
        // long.
        SCOPED_TRACE(std::string(c.content_type ? c.content_type : "(none)") + " " + c.body.substr(0, 20));
        support::Headers headers;
        if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
        auto reply = support::http(port(), "POST", "/json", c.body, headers);
        ASSERT_EQ(reply.status, 200);
        auto answer = support::parse_json(reply.body);
        EXPECT_EQ(answer["parsed"].asBool(), c.parsed);
        // The size must match even for refused or malformed JSON, which shows the body is
        // delivered either way.
        EXPECT_EQ(answer["size"].asUInt64(), c.body.size());
        if (c.parsed) EXPECT_EQ(answer["value"], support::parse_json(c.body));
    }
}

TEST_F(ServerTest, RefusesBodiesOverTheLimit) {
    // Exactly 65536 bytes is accepted, and the handler reports the full size.
    auto at_limit = support::http(port(), "POST", "/json", std::string(body_limit, 'x'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(support::parse_json(at_limit.body)["size"].asUInt64(), body_limit);

    // One byte over is refused with 413 and an empty body, judged from the declared
    // Content-Length.
    auto declared = support::http(port(), "POST", "/json", std::string(body_limit + 1, 'x'));
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, "");

    // Chunked: the limit is only seen while the body arrives.
    std::string chunked = "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Three chunks of hex size 8000, 32768 bytes each, total 98304 bytes. The total passes 65536
    // only during the third chunk, so the refusal must come while the body is still arriving.
    for (int i = 0; i < 3; ++i) chunked += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(support::raw_exchange(port(), chunked).rfind("HTTP/1.1 413 ", 0), 0u);

    // A plain request afterwards shows the server still answers.
    EXPECT_EQ(support::http(port(), "GET", "/thing").status, 200);
}

// Three requests, one of them a 404, share one connection. Asking for a close is echoed in the
// Connection header, and the server then closes the connection.
TEST_F(ServerTest, KeepsConnectionsAliveUntilAskedToClose) {
    support::HttpConnection connection(port());
    EXPECT_EQ(connection.request("GET", "/thing").body, "get thing");
    EXPECT_EQ(connection.request("POST", "/thing").body, "post thing");
    EXPECT_EQ(connection.request("GET", "/nowhere").status, 404);
    EXPECT_TRUE(connection.open());

    auto last = connection.request("GET", "/thing", "", {{"Connection", "close"}});
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(support::eventually([&] { return !connection.open(); }));
}

// A client waiting for a final status after a 1xx is released by the close,
// not by its own timeout.
TEST_F(ServerTest, A1xxAnswerClosesTheConnection) {
    // The 5 s bound is what separates a close by the server from the client's own timeout.
    const auto started_at = std::chrono::steady_clock::now();
    const auto received = support::raw_exchange(port(), "GET /processing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(received.rfind("HTTP/1.1 102 Processing\r\n", 0), 0u) << received;
    EXPECT_EQ(received.find("Content-Length"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(5));
}

// X-Asked comes back as X-Thing, the cookie is read from a list of two, and status 201 replaces
// the default.
TEST_F(ServerTest, WritesStatusContentTypeAndHeaders) {
    auto reply = support::http(port(), "GET", "/headers", "", {{"X-Asked", "yes"}, {"Cookie", "a=1; flavour=mint"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    EXPECT_EQ(reply.header("x-thing"), "yes");
    EXPECT_EQ(reply.header("content-length"), "11");
    EXPECT_EQ(reply.body, "cookie mint");

    // An answer without a body has no content type and a length of 0.
    auto empty = support::http(port(), "GET", "/nowhere");
    EXPECT_EQ(empty.header("content-type"), "");
    EXPECT_EQ(empty.header("content-length"), "0");

    // A HEAD routed like any method: the header of the answer, no body.
    auto head = support::http(port(), "HEAD", "/any");
    // HEAD on /any would carry the body "HEAD", 4 bytes. The length is reported, but the body is
    // not sent.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "4");
    EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndIsLogged) {
    auto reply = support::http(port(), "GET", "/throw?x=1");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    // The log line names the target with its query. The second request checks the same line
    // without one.
    EXPECT_NE(log_text().find("Unhandled exception in /throw?x=1, what(): boom"), std::string::npos) << log_text();

    support::http(port(), "GET", "/throw");
    EXPECT_NE(log_text().find("Unhandled exception in /throw, what(): boom"), std::string::npos);

    // An answer given before the exception stands.
    EXPECT_EQ(support::http(port(), "GET", "/answer-then-throw").body, "answered");
    // The server still answers after both exceptions.
    EXPECT_EQ(support::http(port(), "GET", "/thing").status, 200);
}

TEST_F(ServerTest, CallbackAnswersOnceFromAnyThread) {
    struct Case {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/elsewhere", 200, "first"},   // a copy answers first, the later call is dropped
        {"/drop", 500, ""},             // dropped inside the handler
        {"/drop-elsewhere", 500, ""},   // dropped later on another thread
        {"/main-loop", 200, "on main loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        support::HttpConnection connection(port());
        // Two rounds on one connection show that each outcome, including a 500 from a dropped
        // callback, leaves the connection usable.
        for (int round = 0; round < 2; ++round) {  // the connection goes on after each
            auto reply = connection.request("GET", c.target);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// Each case uses a fresh raw connection. The cases marked nullptr send an incomplete request and
// expect no bytes at all: the server closes when the idle timeout runs out.
TEST_F(ServerTest, AnswersMalformedRequestsAndStaysUp) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* starts_with;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
        {"bad length", "POST /json HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
        {"huge header", "GET /thing HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"huge request line", "GET /query?year=" + std::string(100000, '1') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 "},
        {"cut short", "GET /thing HTTP/1.1\r\nHost", nullptr},  // then silence: closed when idle
        {"body cut short", "POST /json HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":", nullptr},
        {"HTTP/1.0", "GET /thing HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = support::raw_exchange(port(), c.bytes);
        if (c.starts_with)
            EXPECT_EQ(reply.rfind(c.starts_with, 0), 0u) << reply.substr(0, 80);
        else
            EXPECT_EQ(reply, "");
    }
    // After every malformed case the server still routes a normal request.
    EXPECT_EQ(support::http(port(), "GET", "/thing").status, 200);
}

// A request waits for its answer while its client stays, finishes sending
// (a half close), or sends the next request at once: each gets its answer.
TEST_F(ServerTest, AClientStillThereGetsTheAnswerItWaitsFor) {
    // The three blocks each hold one request, at indices first, first+1 and first+2. Their order
    // matters because Held counts requests across the whole process.
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t first = held.size();
    {
        support::TunedSocket finished(port());
        finished.send(hold);
        auto request = held.request(first);
        ASSERT_NE(request, nullptr);
        // The client finishes sending before the answer exists. The 200 ms pause gives the server
        // time to see the half close first, yet the answer must still arrive, followed by a clean
        // close.
        finished.shutdown_send();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.answer(first, "held");
        auto received = finished.receive_all();
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK") && received.ends_with("held")) << received;
        EXPECT_EQ(finished.end(), support::TunedSocket::End::closed) << to_string(finished.end());
    }
    {
        support::RawSocket stays(port());
        stays.send(hold);
        auto request = held.request(first + 1);
        ASSERT_NE(request, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.answer(first + 1, "held");
        // Sent after the held answer on the same connection. Two 200 status lines show the
        // connection went on to the next request.
        stays.send("GET /thing HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto received = stays.receive_all();
        EXPECT_EQ(support::count(received, "HTTP/1.1 200 OK"), 2u) << received;
    }
    {
        support::RawSocket pipelined(port());
        // The second request is already sent while the first is held. The reply ending in "get
        // thing" shows the answers come out in request order.
        pipelined.send(hold + "GET /thing HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto request = held.request(first + 2);
        ASSERT_NE(request, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.answer(first + 2, "held");
        auto received = pipelined.receive_all();
        EXPECT_NE(received.find("held"), std::string::npos) << received;
        EXPECT_TRUE(received.ends_with("get thing")) << received;
    }
}

// With nothing sent at all, the server closes and no bytes come back. After one request, the test
// waits up to 10 s, well past the idle timeout of 2, for the close.
TEST_F(ServerTest, IdleConnectionsAreClosed) {
    // Nothing sent at all: the server closes after its idle timeout.
    EXPECT_EQ(support::raw_exchange(port(), ""), "");
    support::HttpConnection connection(port());
    EXPECT_EQ(connection.request("GET", "/thing").status, 200);
    EXPECT_TRUE(support::eventually([&] { return !connection.open(); }, std::chrono::seconds(10)));
}

TEST_F(ServerTest, MainLoopRunsQueuedWorkInOrderAndNeverInline) {
    auto& loop = App::instance().main_loop();
    // The test thread is not the loop thread, so the queued jobs below run elsewhere.
    EXPECT_FALSE(loop.in_loop_thread());
    std::vector<int> order;
    std::promise<bool> inline_run;
    for (int i = 0; i < 100; ++i) loop.queue([&order, i] { order.push_back(i); });
    // This job queues another from inside the loop and checks whether it ran at once. The future
    // carries true if it did, or if this job was not on the loop thread, and the test expects
    // false.
    loop.queue([&] {
        bool ran = false;
        App::instance().main_loop().queue([&ran] { ran = true; });
        inline_run.set_value(ran || !App::instance().main_loop().in_loop_thread());
    });
    // Waiting on the future also waits for the 100 jobs queued earlier, given that jobs run in
    // order. That makes reading order here follow the loop thread's writes.
    EXPECT_FALSE(inline_run.get_future().get());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

// A ping frame reaches the controller as a message and comes back as "ping are you there".
TEST_F(ServerTest, WebSocketCarriesEveryFrameType) {
    support::WebSocketClient client(port(), "/socket?topic=batches");
    EXPECT_EQ(client.receive(), "open batches");

    client.send_text("hello");
    EXPECT_EQ(client.receive(), "text hello");
    client.send_binary("bytes");
    EXPECT_EQ(client.receive(), "binary bytes");
    client.ping("are you there");
    EXPECT_EQ(client.receive(), "ping are you there");

    // A controller that throws leaves the connection up.
    client.send_text("throw");
    client.send_text("still here");
    EXPECT_EQ(client.receive(), "text still here");
    EXPECT_NE(log_text().find("socket boom"), std::string::npos);

    // Sends from another thread arrive whole and in order.
    client.send_text("burst");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client.receive(), std::to_string(i));

    // The test records the close count first and expects exactly one more close after the client
    // closes.
    int closed = echo_socket->closed;
    client.close();
    EXPECT_TRUE(support::eventually([&] { return echo_socket->closed == closed + 1; }));
}

TEST_F(ServerTest, WebSocketClosedByTheServer) {
    support::WebSocketClient client(port(), "/socket");
    EXPECT_EQ(client.receive(), "open -");
    int closed = echo_socket->closed;
    client.send_text("close");
    // A close from the server makes receive return nullopt.
    EXPECT_EQ(client.receive(), std::nullopt);
    EXPECT_TRUE(support::eventually([&] { return echo_socket->closed == closed + 1; }));
    // An HTTP-only route refuses the upgrade, and the client constructor throws.
    EXPECT_THROW(support::WebSocketClient(port(), "/thing"), std::runtime_error);
}

// A peer that starts a message and falls silent, answering no ping, is
// closed after the idle timeout like a stalled HTTP request.
TEST_F(ServerTest, WebSocketStalledInAMessageIsClosedWhenIdle) {
    // A hand-written upgrade request, so the test can later send a partial frame no client helper
    // would send.
    support::RawSocket peer(port());
    peer.send("GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(support::eventually([&] { return echo_socket->opened > 0; }));
    int closed = echo_socket->closed;
    // The first fragment of a text message (masked with zeros), and no more.
    peer.send(std::string("\x01\x83\0\0\0\0[1,", 9));
    // 8 s leaves room past the idle timeout of 2. The server must also keep answering HTTP after
    // the close.
    EXPECT_TRUE(support::eventually([&] { return echo_socket->closed == closed + 1; }, std::chrono::seconds(8)));
    EXPECT_EQ(support::http(port(), "GET", "/thing").status, 200);
}

TEST(Listener, ReportsWhyItCannotListen) {
    // Servers built directly on a router, outside the application. Port 0 lets the system choose,
    // and ports() reports the port it chose.
    framework::detail::Router router;
    framework::detail::Server first(router, {});
    first.listen("127.0.0.1", 0);
    auto port = std::to_string(first.ports().front());

    framework::detail::Server second(router, {});
    try {
        second.listen("127.0.0.1", first.ports().front());
        FAIL() << "listened twice on one port";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("cannot listen on 127.0.0.1:" + port + ": ", 0), 0u) << error.what();
    }
    EXPECT_THROW(second.listen("no-such-address", 80), std::runtime_error);
}

// A server of its own, stopped cleanly while requests wait for their answers.
class ServerStop : public ::testing::Test {
protected:
    void SetUp() override {
        // The three routes are /thing, answered at once; /later, answered 300 ms later from a
        // detached thread; and /never, whose callbacks are only kept. called counts entries into
        // the last two.
        router.add("/thing", Method::get, [](const RequestPtr&, Callback&& callback) {
            callback(text_response("thing"));
        });
        router.add("/later", Method::get, [this](const RequestPtr&, Callback&& callback) {
            ++called;
            std::thread([callback = std::move(callback)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                callback(text_response("later"));
            }).detach();
        });
        router.add("/never", Method::get, [this](const RequestPtr&, Callback&& callback) {
            // Handlers run on server threads, so kept is guarded by mutex.
            std::lock_guard lock(mutex);
            ++called;
            kept.push_back(std::move(callback));
        });
        server = std::make_unique<framework::detail::Server>(
            router, framework::detail::ServerSettings{.threads = 2, .idle_timeout = 30});
        server->listen("127.0.0.1", 0);
        port = server->ports().front();
        server->start();
    }
    void TearDown() override {
        // Stops the server before releasing the kept callbacks, and releases them before the
        // server itself is destroyed.
        server->stop();
        kept.clear();  // answered into stopped loops, which still exist
        server.reset();
    }

    // Begins the stop; the future is ready when the server says it is done.
    std::future<void> shutdown(std::chrono::milliseconds grace) {
        // The promise sits in a shared_ptr so the completion callback, which may outlive this
        // call, can still set it.
        auto done = std::make_shared<std::promise<void>>();
        server->shutdown(grace, [done] { done->set_value(); });
        return done->get_future();
    }

    framework::detail::Router router;
    std::unique_ptr<framework::detail::Server> server;
    unsigned short port = 0;
    std::atomic<int> called{0};
    std::mutex mutex;
    std::vector<Callback> kept;
};

TEST_F(ServerStop, AnswersWhatWasReadAndClosesTheRest) {
    support::HttpConnection idle(port);
    ASSERT_EQ(idle.request("GET", "/thing").status, 200);
    support::HttpConnection keeps(port);
    ASSERT_EQ(keeps.request("GET", "/thing").status, 200);
    auto later = std::async(std::launch::async, [&] { return keeps.request("GET", "/later"); });
    support::RawSocket partial(port);
    partial.send("GET /thing HTTP/1.1\r\nHo");
    // called reaches 1 only once /later has entered its handler, so that request counts as read
    // before the shutdown begins.
    ASSERT_TRUE(support::eventually([&] { return called == 1; }));

    // The grace is 30 s, but nothing outlasts the 300 ms answer. Idle connections close, the
    // partial request gets no answer, and the listening port goes away.
    auto done = shutdown(std::chrono::seconds(30));
    EXPECT_TRUE(support::eventually([&] { return !idle.open(); }));
    EXPECT_EQ(partial.receive_all(), "") << "a request not yet read is cut off";
    EXPECT_TRUE(support::eventually([&] { return !support::port_open(port); }));

    // The answer already under way still arrives, marked Connection: close, and completion follows
    // long before the grace ends.
    auto reply = later.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "later");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "long before the grace ends";
}

// /never is never answered, so only the 200 ms grace can end the shutdown. Completion must come
// within 5 s.
TEST_F(ServerStop, GivesUpOnAnswersThatDoNotComeWithinTheGrace) {
    support::RawSocket waiting(port);
    waiting.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(support::eventually([&] { return called == 1; }));
    auto done = shutdown(std::chrono::milliseconds(200));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A server of its own with the settings a test needs: a short answer, a
// large one, and a route that counts what it was sent.
class OwnServer {
public:
    // Larger than what loopback buffers between the two ends.
    static constexpr std::size_t big_size = 16 << 20;

    // Each instance has its own router and server on a port the system picks. The server is
    // listening and started when the constructor returns.
    explicit OwnServer(framework::detail::ServerSettings settings) {
        // Made before any request: on a loaded machine making it could take
        // longer than a test's pauses, and the answer would start late.
        big_body();
        router_.add("/thing", Method::get,
                    [](const RequestPtr&, Callback&& callback) { callback(text_response("get thing")); });
        // ?bytes=N: the first N bytes of it.
        router_.add("/big", Method::get, [](const RequestPtr& request, Callback&& callback) {
            // std::stoul reads N, and substr caps the result at the body's length. Without the
            // parameter, the whole 16 MiB body is sent.
            auto bytes = request->parameters().find("bytes");
            callback(text_response(bytes == request->parameters().end()
                                       ? big_body()
                                       : big_body().substr(0, std::stoul(bytes->second))));
        });
        // Answers the body length in decimal: a 614400-byte upload answers "614400".
        router_.add("/upload", Method::post, [](const RequestPtr& request, Callback&& callback) {
            callback(text_response(std::to_string(request->body().size())));
        });
        server_ = std::make_unique<framework::detail::Server>(router_, settings);
        server_->listen("127.0.0.1", 0);
        port_ = server_->ports().front();
        server_->start();
    }
    // Stops the server when the object goes away, so each fixture or test leaves no server running
    // behind it.
    ~OwnServer() { server_->stop(); }
    unsigned short port() const { return port_; }

    // A function-local static, built once on first use even across threads. It is the decimal
    // numbers "0\n1\n2\n…" cut to exactly 16777216 bytes, so a lost or reordered piece changes the
    // content.
    static const std::string& big_body() {
        static const std::string body = [] {
            std::string text;
            text.reserve(big_size);
            for (std::size_t i = 0; text.size() < big_size; ++i) text += std::to_string(i) + '\n';
            text.resize(big_size);
            return text;
        }();
        return body;
    }

private:
    framework::detail::Router router_;
    std::unique_ptr<framework::detail::Server> server_;
    unsigned short port_ = 0;
};

// The body of an answer read off a socket, without its header.
std::string body_of(const std::string& received) {
    // Everything after the first blank line. An input without one gives an empty string, which is
    // what a cut or empty reply yields.
    auto end_of_head = received.find("\r\n\r\n");
    return end_of_head == std::string::npos ? std::string() : received.substr(end_of_head + 4);
}

// The idle timeout counts time without progress: a transfer that keeps moving
// may take far longer than the timeout.
class IdleTimeout : public ::testing::Test {
protected:
    // A fresh server with an idle timeout of 1 for each test.
    OwnServer server{{.threads = 2, .idle_timeout = 1}};
};

TEST_F(IdleTimeout, AnAnswerReadSlowlyButSteadilyArrivesWhole) {
    // A small window, so that the kernel's buffers hold little of the answer,
    // read at 4 MB/s: about four seconds.
    constexpr double bytes_per_second = 4e6;
    // 16 MiB read at 4e6 bytes per second takes about 4.2 s. sleep_until aims at a deadline
    // computed from the total received so far, so the pace does not drift.
    support::TunedSocket client(server.port(), 16 * 1024);
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::string received;
    for (std::string chunk; !(chunk = client.receive(16 * 1024)).empty();) {
        received += chunk;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(received.size() / bytes_per_second)));
    }
    EXPECT_EQ(client.end(), support::TunedSocket::End::closed) << to_string(client.end());
    // The transfer runs several times the 1 s timeout, yet it arrives whole and ends in a clean
    // close.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "slower than the timeout";
    const std::string body = body_of(received);
    EXPECT_EQ(body.size(), OwnServer::big_size);
    EXPECT_TRUE(body == OwnServer::big_body());
}

TEST_F(IdleTimeout, ABodySentSlowlyButSteadilyIsRead) {
    // 20 KiB every 100 ms: about three seconds.
    const std::string body(600 * 1024, 'b');
    const std::string request =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    constexpr std::size_t step = 20 * 1024;
    support::TunedSocket client(server.port());
    std::size_t sent = 0;
    // sent grows by a full step even for the shorter last piece, so it ends at or past the request
    // size. It stays below the size only when a send fails.
    for (; sent < request.size(); sent += step) {
        if (!client.send(std::string_view(request).substr(sent, step))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(sent, request.size()) << "cut off";
    const std::string received = client.receive_all();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK")) << received.substr(0, 80);
    EXPECT_EQ(body_of(received), "614400");
}

TEST_F(IdleTimeout, AClientThatStopsReadingIsCut) {
    // The client reads nothing for 3 s, three times the timeout. It must see a close or a reset
    // instead of silence, and only part of the body.
    support::TunedSocket client(server.port(), 16 * 1024, std::chrono::seconds(3));
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // What the server wrote before it gave up, then the end.
    const std::string received = client.receive_all();
    EXPECT_NE(client.end(), support::TunedSocket::End::silent);
    EXPECT_LT(body_of(received).size(), OwnServer::big_size);
}

// A small window and 64 KiB read every 50 ms: a few hundred KB/s. The
// server's send buffer grows to megabytes, so that one write waits many
// seconds for its completion while the bytes move on, and the answer's tail
// still lies in that buffer when the server waits for the next request.
TEST_F(IdleTimeout, AnAnswerReadAtAFewHundredKBPerSecondArrivesWholeAndTheConnectionStays) {
    constexpr std::size_t size = 5'000'000;
    // A server of its own with an idle timeout of 2. The 5,000,000 bytes have to take longer than
    // that to arrive.
    OwnServer slow({.threads = 2, .idle_timeout = 2});
    support::TunedSocket client(slow.port(), 16 * 1024);
    ASSERT_TRUE(client.send("GET /big?bytes=" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::string received;
    std::size_t end_of_head = std::string::npos;
    // Reads until the header has been seen and the full body after it is in, or until receive
    // returns nothing.
    while (end_of_head == std::string::npos || received.size() < end_of_head + 4 + size) {
        const std::string chunk = client.receive(64 * 1024);
        if (chunk.empty()) break;
        received += chunk;
        if (end_of_head == std::string::npos) end_of_head = received.find("\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK")) << received.substr(0, 80);
    const std::string body = body_of(received);
    EXPECT_EQ(body.size(), size) << "cut after " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_TRUE(body == std::string_view(OwnServer::big_body()).substr(0, size));
    EXPECT_GT(took, std::chrono::seconds(4)) << "far slower than the timeout";

    // The connection is still there for the next request, sent after a pause
    // shorter than the timeout: idle time counts from the last byte taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(client.send("GET /thing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(body_of(client.receive_all()), "get thing");
    EXPECT_EQ(client.end(), support::TunedSocket::End::closed) << to_string(client.end());
}

// A header has one idle timeout from its first byte to arrive whole: a peer
// cannot hold a connection by sending it a byte now and then.
class HeaderTimeout : public ::testing::Test {
protected:
    // The timeout is 5. request is 32 bytes long.
    OwnServer server{{.threads = 2, .idle_timeout = 5}};
    const std::string request = "GET /thing HTTP/1.1\r\nHost: x\r\n\r\n";
};

// The three cases are a first request; a second request whose first byte rides in with a pipelined
// first request; and leading empty lines, which must count toward the header's time.
TEST_F(HeaderTimeout, AHeaderSentAByteEveryFewSecondsIsCutATimeoutAfterItsFirstByte) {
    const struct {
        const char* name;
        std::string before;  // sent with the first byte
        std::string trickled;
    } cases[] = {
        {"first request", "", request},
        {"after a pipelined request, its first byte read with that one", request, request},
        {"empty lines before a request line", "", "\r\n\r\n\r\n\r\n" + request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each receive waits for the next byte's turn.
        support::TunedSocket client(server.port(), 0, std::chrono::seconds(4));
        const auto first_byte = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(c.before + c.trickled.substr(0, 1)));
        std::string received;
        // While data arrives, the loop keeps reading. Once the connection has ended, it stops.
        // Otherwise it sends the next byte, all within a 15 s bound.
        for (std::size_t next = 1; std::chrono::steady_clock::now() - first_byte < std::chrono::seconds(15);) {
            const std::string chunk = client.receive();
            received += chunk;
            if (!chunk.empty()) continue;
            if (client.end() != support::TunedSocket::End::silent) break;
            // Fails if the whole request was trickled out without the server cutting it.
            ASSERT_LT(next, c.trickled.size());
            if (!client.send(c.trickled.substr(next++, 1))) break;
        }
        const auto took = std::chrono::steady_clock::now() - first_byte;
        EXPECT_NE(client.end(), support::TunedSocket::End::silent) << "still open";
        // The cut must come within 7 s of the first byte: a 5 s timeout counted from that byte,
        // not renewed by later bytes.
        EXPECT_LT(took, std::chrono::seconds(7)) << std::chrono::duration<double>(took).count() << " s";
        // Without a pipelined request nothing is answered. With one, only that request's answer is
        // received.
        if (c.before.empty()) {
            EXPECT_EQ(received, "") << "cut without an answer";
        } else {
            EXPECT_EQ(body_of(received), "get thing");
        }
    }
}

TEST_F(HeaderTimeout, AHeaderInPiecesWithinTheTimeoutIsAnsweredOnEveryRequestOfAConnection) {
    // Pieces 1 s apart, 2 s a header; the second header ends 6 s after the
    // first began.
    support::TunedSocket client(server.port());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The 2 s pause between rounds plus two 2 s headers passes 5 s in total, so the timeout
        // must start again for each header.
        if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        for (std::size_t piece = 0; piece < 3; ++piece) {
            if (piece > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_TRUE(client.send(request.substr(piece * 11, 11)));
        }
        std::string received;
        // Reads until the body is complete, or stops on an empty receive.
        while (!received.ends_with("get thing")) {
            const std::string chunk = client.receive();
            if (chunk.empty()) break;
            received += chunk;
        }
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK")) << received.substr(0, 80) << to_string(client.end());
        EXPECT_EQ(body_of(received), "get thing");
    }
}

// A connection closed after its answer reads what its client still sent
// before it closes, whether or not an idle timeout watches it: a close with
// unread bytes resets the connection, and what the answer still had on its
// way is lost.
TEST(ClosingAfterAnAnswer, ThePipelinedRestIsReadSoTheAnswerArrives) {
    // The loop runs once without an idle timeout (0.0) and once with one (2.0), each time with one
    // server thread.
    for (double idle_timeout : {0.0, 2.0}) {
        SCOPED_TRACE(idle_timeout);
        OwnServer server({.threads = 1, .idle_timeout = idle_timeout});
        support::TunedSocket client(server.port());
        // A next request whose body is far more than one read of the server.
        const std::string requests = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n" +
                                     std::string(524288, 'n');
        // Sending runs on its own thread so the client drains the 16 MiB answer while the 512 KiB
        // second request is still going out. Neither side then blocks on a full buffer.
        std::thread sending([&] { client.send(requests); });
        const std::string received = client.receive_all();
        sending.join();
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK")) << received.substr(0, 80);
        EXPECT_EQ(body_of(received).size(), OwnServer::big_size);
        // A clean close, not a reset, with the whole body delivered.
        EXPECT_EQ(client.end(), support::TunedSocket::End::closed) << to_string(client.end());
    }
}

TEST(AppRun, RefusesDatabasesOtherThanSqlite) {
    // Skipped once the application is running, since a running application cannot be configured
    // here.
    if (started) GTEST_SKIP() << "the application of this process is already running";
    framework::Config config;
    // A database client whose kind is "postgresql" makes run throw ConfigError and registers no
    // "books" database.
    config.db_clients.push_back({"books", "postgresql", "books.db", 1});
    EXPECT_THROW(App::instance().apply(config).run(), framework::ConfigError);
    EXPECT_FALSE(App::instance().has_db("books"));
}

// The pieces of http.h that need no server.
TEST(Http, CompactJsonInKeyOrder) {
    // Keys come out sorted ("a", "b", "list", "u") with no spaces. Non-ASCII text is kept as
    // UTF-8, and a null value prints "null".
    Json::Value value;
    value["b"] = "x";
    value["a"] = 1;
    value["u"] = "日本";
    value["list"].append(Json::Value());
    EXPECT_EQ(framework::to_compact_json(value), R"({"a":1,"b":"x","list":[null],"u":"日本"})");
    EXPECT_EQ(framework::to_compact_json(Json::Value()), "null");
}

class Greeting : public framework::View {
public:
    // Reads "name" as a std::string from the view data and wraps it in a paragraph.
    std::string render(const framework::ViewData& data) const override {
        return "<p>" + data.get<std::string>("name") + "</p>";
    }
};
// Registered under "Greeting" during static initialization. ViewResponses shows the name resolving
// with or without ".csp".
framework::ViewRegistration<Greeting> greeting{"Greeting"};

TEST(Http, ViewResponses) {
    framework::ViewData data;
    data.set("name", std::string("Tally"));
    for (const char* name : {"Greeting", "Greeting.csp"}) {
        auto response = Response::view(name, data);
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->body(), "<p>Tally</p>");
        EXPECT_EQ(response->content_type().rfind("text/html", 0), 0u);
    }
    // A view name with no registration makes Response::view throw.
    EXPECT_THROW(Response::view("Missing.csp", data), std::runtime_error);
}

TEST(Http, RequestSetters) {
    framework::Request request;
    // Known method names map to the enum, with DELETE becoming del. An unknown one becomes other,
    // while method_text keeps it as written.
    request.set_method_text("DELETE");
    EXPECT_EQ(request.method(), Method::del);
    request.set_method_text("BREW");
    EXPECT_EQ(request.method(), Method::other);
    EXPECT_EQ(request.method_text(), "BREW");

    // A body of "{}" declared as text/plain gives no JSON. set_json_body then sets the content
    // type, the compact body and the parsed value together.
    request.add_header("Content-Type", "text/plain");
    request.set_body("{}");
    EXPECT_EQ(request.json(), nullptr);
    Json::Value value;
    value["k"] = 2;
    request.set_json_body(value);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body(), R"({"k":2})");
    ASSERT_NE(request.json(), nullptr);
    EXPECT_EQ((*request.json())["k"].asInt(), 2);
}

}  // namespace
