// The HTTP and WebSocket clients of the layer against a small application of
// their own on loopback, plus a scripted raw server where the connections
// themselves are what is tested.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/client.h"
#include "framework/http.h"
#include "framework/websocket.h"
#include "support/support.h"
#include "test_app.h"

namespace {

using framework::App;
using framework::Callback;
using framework::ClientResult;
using framework::HttpClient;
using framework::Method;
using framework::Request;
using framework::RequestPtr;
using framework::Response;
using framework::ResponsePtr;
using framework::WebSocketClient;
using framework::WebSocketConnectionPtr;
using framework::WebSocketMessageType;

// How long each helper below waits for a callback, frame or main-loop job. When it runs out, send
// and connect return a default-built value whose result is bad_response and whose response is
// null, so a hang shows up as a failed expectation instead of a stuck test.
constexpr auto wait_limit = std::chrono::seconds(10);

// ------------------------------------------------------ the application

// Texts and pings the server's socket has seen, from its I/O threads.
struct SocketLog {
    // Guards both fields. ClientTestSocket writes them from the server's I/O threads, and the test
    // thread reads them.
    std::mutex mutex;
    std::vector<std::string> pings;
    // Counts every on_close of every /websockets connection in the process, so tests compare it
    // with a value taken earlier, never with a fixed number.
    int closed = 0;

    // Scans every ping logged so far under the lock and returns true on the first payload equal to
    // text.
    bool saw_ping(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& ping : pings) {
            if (ping == text) return true;
        }
        return false;
    }
};

// One log shared by all connections and tests for the life of the process. Checks therefore look
// only for one ping text being present or for closed having grown.
SocketLog socket_log;

class ClientTestSocket : public framework::WebSocketController {
public:
    // Greets each connection with "open <websockets parameter or -> <x-asked header>". For
    // example, an upgrade with websockets=batches and X-Asked: by-client gets "open batches
    // by-client", which the first WebSocket test waits for.
    void on_open(const RequestPtr& request, const WebSocketConnectionPtr& connection) override {
        auto topic = request->parameters().find("websockets");
        connection->send("open " + (topic == request->parameters().end() ? std::string("-") : topic->second) + " " +
                         request->header("x-asked"));
    }
    void on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                    WebSocketMessageType type) override {
        // Pings are only logged, never echoed; the client-ping test polls saw_ping for its text.
        if (type == WebSocketMessageType::ping) {
            std::lock_guard lock(socket_log.mutex);
            socket_log.pings.push_back(message);
            return;
        }
        // Any type other than ping and text ends here with nothing sent back.
        if (type != WebSocketMessageType::text) return;
        // "ping me" starts the server's own pings, "server ping" every 20 ms. "close" makes the
        // server end the connection. Any other text comes back prefixed with "echo ".
        if (message == "ping me") return connection->set_ping("server ping", std::chrono::milliseconds(20));
        if (message == "close") return connection->close();
        connection->send("echo " + message);
    }
    // Counted under the same lock the tests read it with.
    void on_close(const WebSocketConnectionPtr&) override {
        std::lock_guard lock(socket_log.mutex);
        ++socket_log.closed;
    }
};

// Routes go in during static initialisation, so that they are there
// whichever test of the process starts the application.
const bool routes_added = [] {
    // The routes go into the process-wide App instance, so every test in the binary sees them.
    auto& app = App::instance();
    // Answers any method with a JSON object of what arrived: method, path, parameters, cookies,
    // content type, the x-asked header and the body.
    app.add_route_any_method("/client/echo", [](const RequestPtr& request, Callback&& callback) {
        Json::Value answer;
        answer["method"] = request->method_text();
        answer["path"] = request->path();
        answer["parameters"] = Json::objectValue;
        for (const auto& [name, value] : request->parameters()) answer["parameters"][name] = value;
        answer["cookies"] = Json::objectValue;
        for (const auto& [name, value] : request->cookies()) answer["cookies"][name] = value;
        answer["content_type"] = request->header("content-type");
        answer["asked"] = request->header("x-asked");
        // Uses the parsed JSON when request->json() is non-null, otherwise the raw body as a
        // string. A bare GET therefore echoes "" as its body.
        answer["body"] = request->json() ? *request->json() : Json::Value(request->body());
        callback(Response::json(answer));
    });
    // A 102 answer with nothing else, used to check that the client takes it as a complete
    // response and stays in step for the next one.
    app.add_route("/client/processing", Method::get,
                  [](const RequestPtr&, Callback&& callback) { callback(Response::make(102)); });
    // Answers 200 after 2 s from a detached thread, so no I/O thread sleeps. That is ten times the
    // 0.2 s timeout the timeout test gives it.
    app.add_route("/client/slow", Method::get, [](const RequestPtr&, Callback&& callback) {
        std::thread([callback = std::move(callback)] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            callback(Response::make(200));
        }).detach();
    });
    // The WebSocket controller is handed to register_startup rather than added at once like the
    // routes above.
    App::register_startup([] { App::instance().add_websocket("/websockets", std::make_shared<ClientTestSocket>()); });
    // The value only forces the lambda to run during static initialisation.
    return true;
}();

// Null until the first start_app; from then on it points to the one Running record that every
// ClientTest reads its port from.
test_app::Running* started = nullptr;

// Runs its body once per process. If another suite already started the application, it only
// borrows the first listening port and applies no config of its own.
void start_app() {
    if (started) return;
    started = new test_app::Running;
    if (App::instance().running()) {
        started->port = App::instance().listening_ports().front();
        return;
    }
    // The process id in the folder name keeps test processes that run side by side from sharing a
    // log folder.
    started->log_folder = std::filesystem::temp_directory_path() / ("fwclient-" + std::to_string(::getpid()));
    std::filesystem::create_directories(started->log_folder);
    framework::Config config;
    config.number_of_threads = 2;
    test_app::run(*started, config);
}

const auto* stop_app = ::testing::AddGlobalTestEnvironment(new test_app::Stop(started));

// The server tests start the one application of the process on their own.
bool server_tests_run_here() {
    auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        if (std::string(suite->name()) == "ServerTest" && suite->should_run()) return true;
    }
    return false;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped only while the application is not yet running: starting it here with this config
        // would take it from the server tests. Once they have started it, start_app borrows it.
        if (server_tests_run_here() && !App::instance().running())
            GTEST_SKIP() << "runs in a process of its own (ctest): the server tests start the application here";
        start_app();
    }
    // Valid only after SetUp has called start_app.
    unsigned short port() const { return started->port; }
    std::string http_url() const { return "http://localhost:" + std::to_string(port()); }
    std::string ws_url() const { return "ws://localhost:" + std::to_string(port()); }
};

// ------------------------------------------------------- client helpers

struct Outcome {
    // Defaults are what send returns when no callback arrived within wait_limit.
    ClientResult result = ClientResult::bad_response;
    ResponsePtr response;
    // Set inside the callback, so it records which thread the client delivered the result on.
    bool on_main_loop = false;
};

// Sends one request and waits for its callback.
Outcome send(const std::shared_ptr<HttpClient>& client, const RequestPtr& request, double timeout = 0) {
    // The promise is shared with the callback, so it outlives this frame if the wait times out and
    // the callback fires later.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    client->send(
        request,
        [promise](ClientResult result, const ResponsePtr& response) {
            promise->set_value({result, response, App::instance().main_loop().in_loop_thread()});
        },
        timeout);
    // On a timeout the default Outcome goes back, and the test fails on its result instead of
    // blocking in get().
    if (future.wait_for(wait_limit) != std::future_status::ready) return {};
    return future.get();
}

// Only the path is set. The method stays at Request's default, which the echo route reports as
// GET.
RequestPtr get(const std::string& path) {
    auto request = std::make_shared<Request>();
    request->set_path(path);
    return request;
}

// What a WebSocket client's handler receives, for the test thread to wait on.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<WebSocketMessageType, std::string>> frames;

    // Wakes every waiter after each frame so each can rescan the whole list.
    void add(WebSocketMessageType type, std::string text) {
        std::lock_guard lock(mutex);
        frames.emplace_back(type, std::move(text));
        changed.notify_all();
    }
    // Frames are never removed, so a match that arrived before this call still counts. Returns
    // false after wait_limit without a match.
    bool wait_for(WebSocketMessageType type, const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, wait_limit, [&] {
            for (const auto& frame : frames) {
                if (frame.first == type && frame.second == text) return true;
            }
            return false;
        });
    }
};

struct Connected {
    ClientResult result = ClientResult::bad_response;
    ResponsePtr response;
    // True when the self handed to the connect callback is the client that connect was called on.
    bool same_client = false;
};

Connected connect(const std::shared_ptr<WebSocketClient>& client, const RequestPtr& upgrade) {
    auto promise = std::make_shared<std::promise<Connected>>();
    auto future = promise->get_future();
    // The client is captured as a raw pointer, used only for comparison, so the callback kept by
    // the client holds no reference back to it.
    client->connect(upgrade, [promise, expected = client.get()](ClientResult result, const ResponsePtr& response,
                                                                 const std::shared_ptr<WebSocketClient>& self) {
        promise->set_value({result, response, self.get() == expected});
    });
    if (future.wait_for(wait_limit) != std::future_status::ready) return {};
    return future.get();
}

// Each call installs a handler that feeds a fresh Inbox. Calling it again replaces the handler, so
// the earlier inbox receives nothing more.
std::shared_ptr<Inbox> listen(const std::shared_ptr<WebSocketClient>& client) {
    auto inbox = std::make_shared<Inbox>();
    client->set_message_handler([inbox](std::string&& message, const std::shared_ptr<WebSocketClient>&,
                                        WebSocketMessageType type) { inbox->add(type, std::move(message)); });
    return inbox;
}

// --------------------------------------------------- a scripted raw server

// Answers each request with "<connection> <target>" on 127.0.0.1, and keeps
// "<connection> <method> <target>" of every request it read. After
// "/hang-up" it closes the connection without saying so first; on the first
// "/drop" it closes without answering; after "/idle-close" it ends its side of the
// connection but goes on reading what still arrives there.
class RawServer {
public:
    // Binds loopback port 0 so the kernel picks a free port, reads it back with getsockname, and
    // only then starts the serving thread.
    RawServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down and closing the listening socket makes the pending accept fail, so serve
    // returns and join can finish. A connection still being served runs first until its peer
    // closes or its 5 s receive timeout passes.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    unsigned short port() const { return port_; }
    // Connections are numbered from 1 in accept order; that number starts every answer body and
    // every logged request.
    int connections() const { return connections_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves one connection at a time, reading requests from a buffer that can hold several
    // pipelined ones, and accepts the next connection only after closing the current one.
    void serve() {
        for (;;) {
            int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            int number = ++connections_;
            // A 5 s receive timeout stops a silent client from holding the only serving thread
            // forever.
            timeval timeout{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::string received;
            char chunk[4096];
            bool answering = true;
            for (bool open = true; open;) {
                auto end = received.find("\r\n\r\n");
                std::size_t length = 0;
                if (end != std::string::npos) {
                    // The head is lowercased so Content-Length matches in any case. The offset 17
                    // is the length of "\r\ncontent-length:", so stoul starts at the value,
                    // skipping spaces: "Content-Length: 6" gives 6.
                    auto field = lower(received.substr(0, end)).find("\r\ncontent-length:");
                    if (field != std::string::npos) length = std::stoul(received.substr(field + 17));
                }
                // Reads more until the whole head and body are buffered. An error, timeout or end
                // of stream ends this connection.
                if (end == std::string::npos || received.size() < end + 4 + length) {
                    ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0) break;
                    received.append(chunk, static_cast<std::size_t>(got));
                    continue;
                }
                // Erasing exactly this request leaves any pipelined next one at the front.
                // Example: "GET /a HTTP/1.1" gives method GET and target /a.
                auto line = received.substr(0, received.find("\r\n"));
                received.erase(0, end + 4 + length);
                auto method = line.substr(0, line.find(' '));
                auto target = line.substr(line.find(' ') + 1);
                target = target.substr(0, target.find(' '));
                {
                    // Every request read is logged, including a dropped one and those arriving
                    // after /idle-close.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::to_string(number) + " " + method + " " + target);
                }
                // After /idle-close requests are still read and logged, but none is answered.
                if (!answering) continue;
                // Only the first /drop in the server's life closes without an answer. The atomic
                // exchange means a later /drop, even on a new connection, is answered, which the
                // GET case expects as "2 /drop".
                if (target == "/drop" && !dropped_.exchange(true)) break;
                std::string body = std::to_string(number) + " " + target;
                std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                // After /hang-up the loop ends and the connection closes, discarding any pipelined
                // requests already buffered. In the in-order test, /c and /d then go out again on
                // connection 2.
                open = target != "/hang-up";
                if (target == "/idle-close") {
                    ::shutdown(connection, SHUT_WR);
                    answering = false;
                }
            }
            ::close(connection);
        }
    }

    static std::string lower(std::string text) {
        // The cast to unsigned char keeps bytes above 127 valid for tolower.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    // Atomic because the test thread reads it while serve increments it.
    std::atomic<int> connections_{0};
    // Set by the first /drop and never cleared, so the dropping happens once per server.
    std::atomic<bool> dropped_{false};
    std::thread thread_;
    // Guards requests_, written by serve and copied out by requests().
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// ------------------------------------------------------------ HTTP client

TEST_F(ClientTest, HttpRoundTripsParametersCookiesHeadersAndJson) {
    auto client = HttpClient::make(http_url());

    auto posted = std::make_shared<Request>();
    posted->set_method(Method::post);
    posted->set_path("/client/echo");
    posted->set_parameter("year", "2024");
    // Spaces, &, =, +, % and non-ASCII text must come back unchanged, so the client has to encode
    // the parameter and the server decode it.
    posted->set_parameter("q", "a b&c=日+%");
    posted->add_cookie("flavour", "mint");
    posted->add_header("X-Asked", "yes");
    Json::Value body;
    body["amount"] = 1200;
    body["memo"] = "家賃";
    posted->set_json_body(body);

    auto outcome = send(client, posted);
    ASSERT_EQ(outcome.result, ClientResult::ok);
    EXPECT_TRUE(outcome.on_main_loop);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status(), 200);
    EXPECT_EQ(outcome.response->content_type(), "application/json");
    // The answer's Content-Length must agree with the body actually received.
    EXPECT_EQ(outcome.response->header("content-length"), std::to_string(outcome.response->body().size()));
    auto echoed = support::parse_json(outcome.response->body());
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["path"], "/client/echo");
    EXPECT_EQ(echoed["parameters"], support::parse_json(R"({"year":"2024","q":"a b&c=日+%"})"));
    EXPECT_EQ(echoed["cookies"], support::parse_json(R"({"flavour":"mint"})"));
    EXPECT_EQ(echoed["asked"], "yes");
    EXPECT_EQ(echoed["content_type"], "application/json");
    EXPECT_EQ(echoed["body"], body);

    // The same client again, with nothing but a path.
    auto plain = send(client, get("/client/echo"));
    ASSERT_EQ(plain.result, ClientResult::ok);
    echoed = support::parse_json(plain.response->body());
    EXPECT_EQ(echoed["method"], "GET");
    EXPECT_EQ(echoed["parameters"], Json::Value(Json::objectValue));
    EXPECT_EQ(echoed["body"], "");
}

TEST_F(ClientTest, HttpSendsInOrderOnOneConnectionAndReconnectsWhenTheServerHungUp) {
    RawServer server;
    auto client = HttpClient::make("http://127.0.0.1:" + std::to_string(server.port()));

    // Queued at once from this thread: answered one after the other.
    std::vector<std::string> paths{"/a", "/b", "/hang-up", "/c", "/d"};
    std::vector<std::future<std::string>> answers;
    for (const auto& path : paths) {
        auto promise = std::make_shared<std::promise<std::string>>();
        answers.push_back(promise->get_future());
        client->send(get(path), [promise](ClientResult result, const ResponsePtr& response) {
            promise->set_value(result == ClientResult::ok ? response->body()
                                                          : "failed: " + std::string(to_string(result)));
        });
    }
    std::vector<std::string> received;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(wait_limit), std::future_status::ready);
        received.push_back(answer.get());
    }
    EXPECT_EQ(received, (std::vector<std::string>{"1 /a", "1 /b", "1 /hang-up", "2 /c", "2 /d"}));
    EXPECT_EQ(server.connections(), 2);
}

// A kept connection that ends before any answer: a request the server may
// have applied goes out once, and its failure is reported; one whose
// repetition is harmless goes again on a new connection.
TEST_F(ClientTest, HttpSendsAgainOnlyWhatCannotHaveBeenApplied) {
    struct Case {
        Method method;
        ClientResult result;
        std::string answer;
        // The first logged request, "1 GET /first", is erased before the comparison.
        std::vector<std::string> seen;  // by the server after "/first"
    } cases[] = {
        {Method::post, ClientResult::network_failure, "", {"1 POST /drop"}},
        {Method::get, ClientResult::ok, "2 /drop", {"1 GET /drop", "2 GET /drop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.method));
        RawServer server;
        auto client = HttpClient::make("http://127.0.0.1:" + std::to_string(server.port()));
        ASSERT_EQ(send(client, get("/first")).result, ClientResult::ok);
        auto request = get("/drop");
        request->set_method(c.method);
        // A JSON body gives the POST a Content-Length, so the server reads its body as well.
        if (c.method == Method::post) request->set_json_body(Json::Value("entry"));
        auto outcome = send(client, request);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.response ? outcome.response->body() : "", c.answer);
        auto seen = server.requests();
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.seen);
    }
}

// The server ended the kept connection while it was idle: the next request,
// even a POST, goes out once, on a new connection.
TEST_F(ClientTest, HttpOpensANewConnectionWhenTheKeptOneWasClosed) {
    RawServer server;
    auto client = HttpClient::make("http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(send(client, get("/idle-close")).result, ClientResult::ok);
    // Gives the client time to see the end of stream. Otherwise the POST could go out on the dead
    // connection, where the previous test shows a POST is not sent again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the end of stream arrives

    auto posted = get("/entry");
    posted->set_method(Method::post);
    posted->set_json_body(Json::Value("entry"));
    auto outcome = send(client, posted);
    ASSERT_EQ(outcome.result, ClientResult::ok);
    EXPECT_EQ(outcome.response->body(), "2 /entry");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"1 GET /idle-close", "2 POST /entry"}));
}

TEST_F(ClientTest, HttpTakesA102AsTheWholeAnswer) {
    auto client = HttpClient::make(http_url());
    auto processing = send(client, get("/client/processing"));
    ASSERT_EQ(processing.result, ClientResult::ok);
    EXPECT_EQ(processing.response->status(), 102);
    EXPECT_EQ(processing.response->body(), "");
    // The connection is still in step for the next answer.
    auto next = send(client, get("/client/echo"));
    ASSERT_EQ(next.result, ClientResult::ok);
    EXPECT_EQ(support::parse_json(next.response->body())["path"], "/client/echo");
}

TEST_F(ClientTest, HttpReportsFailuresWithoutAResponse) {
    // A port from support::free_port, where both loopback spellings are expected to fail with
    // network_failure.
    std::string nowhere = std::to_string(support::free_port());
    struct Case {
        std::string url;
        ClientResult result;
    } cases[] = {
        {"http://127.0.0.1:" + nowhere, ClientResult::network_failure},
        {"http://localhost:" + nowhere, ClientResult::network_failure},
        {"https://localhost:" + std::to_string(port()), ClientResult::bad_server_address},
        {"ws://localhost:" + std::to_string(port()), ClientResult::bad_server_address},
        {"localhost:" + std::to_string(port()), ClientResult::bad_server_address},
        {"http://localhost:99999", ClientResult::bad_server_address},
        {"http://localhost:" + std::to_string(port()) + "/base", ClientResult::bad_server_address},
    };
    // Bad addresses get no response either, but their callbacks must still run on the main loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto outcome = send(HttpClient::make(c.url), get("/client/echo"));
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.response, nullptr);
        EXPECT_TRUE(outcome.on_main_loop);
    }
}

TEST_F(ClientTest, HttpTimesOutAndRecovers) {
    auto client = HttpClient::make(http_url());
    // A callback that throws stays inside the client.
    client->send(get("/client/echo"), [](ClientResult, const ResponsePtr&) { throw std::runtime_error("careless"); });

    // 0.2 s against the route's 2 s delay gives a timeout with no response. The next request on
    // the same client must then succeed within 5 s.
    auto slow = send(client, get("/client/slow"), 0.2);
    EXPECT_EQ(slow.result, ClientResult::timeout);
    EXPECT_EQ(slow.response, nullptr);
    auto next = send(client, get("/client/echo"), 5);
    ASSERT_EQ(next.result, ClientResult::ok);
    EXPECT_EQ(next.response->status(), 200);
}

// ------------------------------------------------------- WebSocket client

TEST_F(ClientTest, WebSocketConnectsWithItsUpgradeRequestAndCarriesMessagesBothWays) {
    auto client = WebSocketClient::make(ws_url());
    auto inbox = listen(client);
    EXPECT_EQ(client->connection(), nullptr);

    auto upgrade = std::make_shared<Request>();
    upgrade->set_path("/websockets");
    upgrade->set_parameter("websockets", "batches");
    upgrade->add_header("X-Asked", "by-client");
    auto connected = connect(client, upgrade);
    ASSERT_EQ(connected.result, ClientResult::ok);
    EXPECT_TRUE(connected.same_client);
    ASSERT_TRUE(connected.response);
    EXPECT_EQ(connected.response->status(), 101);

    EXPECT_TRUE(inbox->wait_for(WebSocketMessageType::text, "open batches by-client"));
    auto connection = client->connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->connected());
    // Joined before the next send, so the two texts leave in a fixed order.
    std::thread([connection] { connection->send("{\"from\":\"another thread\"}"); }).join();
    connection->send("日本語");
    EXPECT_TRUE(inbox->wait_for(WebSocketMessageType::text, "echo {\"from\":\"another thread\"}"));
    EXPECT_TRUE(inbox->wait_for(WebSocketMessageType::text, "echo 日本語"));

    // A second handler replaces the first.
    auto second = listen(client);
    connection->send("again");
    EXPECT_TRUE(second->wait_for(WebSocketMessageType::text, "echo again"));
    {
        std::lock_guard lock(inbox->mutex);
        for (const auto& frame : inbox->frames) EXPECT_NE(frame.second, "echo again");
    }

    // A snapshot, because the log is shared with every other connection in the process.
    int closed_before = [] {
        std::lock_guard lock(socket_log.mutex);
        return socket_log.closed;
    }();
    client->stop();
    EXPECT_TRUE(support::eventually([&] {
        std::lock_guard lock(socket_log.mutex);
        return socket_log.closed > closed_before;
    }));
    EXPECT_TRUE(support::eventually([&] { return !connection->connected() && client->connection() == nullptr; }));
    // The connection object outlives the client's hold on it; sending on it after the end must do
    // nothing harmful.
    connection->send("after the end");  // a no-op, not a crash
}

TEST_F(ClientTest, WebSocketPingsFromEitherSide) {
    auto client = WebSocketClient::make(ws_url());
    auto inbox = listen(client);
    auto upgrade = std::make_shared<Request>();
    upgrade->set_path("/websockets");
    ASSERT_EQ(connect(client, upgrade).result, ClientResult::ok);
    auto connection = client->connection();
    ASSERT_TRUE(connection);

    connection->set_ping("WebSocket Ping Polling Meesage.", std::chrono::milliseconds(20));
    EXPECT_TRUE(support::eventually([] { return socket_log.saw_ping("WebSocket Ping Polling Meesage."); }));
    // A second set_ping changes the text; the wait checks that the server logs the new one.
    connection->set_ping("second text", std::chrono::milliseconds(20));
    EXPECT_TRUE(support::eventually([] { return socket_log.saw_ping("second text"); }));

    // The server's own pings reach the handler, answered by the client.
    connection->send("ping me");
    // The server's pings reach the client's message handler typed as ping.
    EXPECT_TRUE(inbox->wait_for(WebSocketMessageType::ping, "server ping"));

    connection->send("close");
    EXPECT_TRUE(support::eventually([&] { return !connection->connected(); }));
}

// The owner hears of an end it did not ask for, on the main loop; not of a
// connection that a later connect replaced or that stop() closed.
TEST_F(ClientTest, WebSocketTellsOfAConnectionThatEnded) {
    struct Ends {
        std::mutex mutex;
        int count = 0;
        // Both flags start true and are ANDed in the handler, so a single call off the main loop,
        // or one made while the client still holds a connection, turns them false.
        bool on_main_loop = true;
        bool connection_gone = true;
    };
    auto ends = std::make_shared<Ends>();
    auto client = WebSocketClient::make(ws_url());
    client->set_close_handler([ends](const std::shared_ptr<WebSocketClient>& self) {
        std::lock_guard lock(ends->mutex);
        ++ends->count;
        ends->on_main_loop = ends->on_main_loop && App::instance().main_loop().in_loop_thread();
        ends->connection_gone = ends->connection_gone && self->connection() == nullptr;
    });
    auto count = [ends] {
        std::lock_guard lock(ends->mutex);
        return ends->count;
    };
    // Once a connection is no longer connected, its end has been handled
    // on the main loop by the time a job queued now runs there.
    auto settled = [](const WebSocketConnectionPtr& connection) {
        EXPECT_TRUE(support::eventually([&] { return !connection->connected(); }));
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        App::instance().main_loop().queue([done] { done->set_value(); });
        EXPECT_EQ(ran.wait_for(wait_limit), std::future_status::ready);
    };
    auto upgrade = get("/websockets");

    ASSERT_EQ(connect(client, upgrade).result, ClientResult::ok);
    auto closed_by_server = client->connection();
    ASSERT_TRUE(closed_by_server);
    // The server ends this one: the only end that should reach the close handler.
    closed_by_server->send("close");
    settled(closed_by_server);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(client->connection(), nullptr);

    ASSERT_EQ(connect(client, upgrade).result, ClientResult::ok);
    auto replaced = client->connection();
    // The second connect replaces the first connection; its end must not be reported.
    ASSERT_EQ(connect(client, upgrade).result, ClientResult::ok);
    settled(replaced);
    auto stopped = client->connection();
    ASSERT_TRUE(stopped);
    // Stopping clears the client's connection at once, and the end it causes is not reported
    // either.
    client->stop();
    EXPECT_EQ(client->connection(), nullptr);
    settled(stopped);

    std::lock_guard lock(ends->mutex);
    EXPECT_EQ(ends->count, 1);
    EXPECT_TRUE(ends->on_main_loop);
    EXPECT_TRUE(ends->connection_gone);
}

TEST_F(ClientTest, WebSocketReportsFailedConnections) {
    std::string here = std::to_string(port());
    struct Case {
        std::string url;
        std::string path;
        ClientResult result;
        int status;  // of the refusal; 0: no response
    } cases[] = {
        {"ws://127.0.0.1:" + std::to_string(support::free_port()), "/websockets", ClientResult::network_failure, 0},
        {"ws://localhost:" + std::to_string(support::free_port()), "/websockets", ClientResult::network_failure, 0},
        {"http://localhost:" + here, "/websockets", ClientResult::bad_server_address, 0},
        {"ws://localhost:" + here, "/nowhere", ClientResult::handshake_error, 404},
        {"ws://localhost:" + here, "/client/echo", ClientResult::handshake_error, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + c.path);
        auto client = WebSocketClient::make(c.url);
        auto connected = connect(client, get(c.path));
        EXPECT_EQ(connected.result, c.result);
        // Even a failed connect must hand its callback the client it was called on.
        EXPECT_TRUE(connected.same_client);
        EXPECT_EQ(connected.response ? connected.response->status() : 0, c.status);
        EXPECT_EQ(client->connection(), nullptr);
    }
}

}  // namespace
