/*
 * Builds one Batchlink for the whole test process and gives tests access to it through free
 * functions. A gtest global environment makes a temporary log folder and sets up the link with a
 * loopback listener on port 0. It registers the two fixed batches plus any queued by add_batch,
 * attaches a ChannelEndpoint at "/websockets", starts the framework and waits until a listening
 * port is known. Batches write what they saw into a mutex-guarded Recorder, whose hold flag
 * decides whether a batch frees its path. add_batch only counts before SetUp, and link() throws
 * before SetUp and after TearDown.
 */
#include "harness.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/websocket.h"
#include "support/support.h"

namespace harness {

namespace fs = std::filesystem;

namespace {

// Shared between batch runs on the main loop and the test threads, so every access below takes
// mutex. Both maps are read with operator[], so asking about an unknown path inserts an empty
// vector or false.
struct Recorder {
    std::mutex mutex;
    std::map<std::string, std::vector<Run>> runs;
    std::map<std::string, bool> held;
};

// A function-local static is built on first use, so it also works when called during static
// initialisation of other test files.
Recorder& recorder() {
    static Recorder instance;
    return instance;
}

// Stands in for the service's relay, so that the channel's upgrade and its
// pings can be seen from inside.
class ChannelEndpoint : public framework::WebSocketController {
public:
    void on_open(const framework::RequestPtr& request, const framework::WebSocketConnectionPtr&) override {
        std::lock_guard lock(mutex);
        auto topic = request->parameters().find("websockets");
        // A request without the "websockets" parameter records an empty topic rather than no
        // upgrade, and each later open overwrites the earlier one.
        upgrade = Upgrade{request->path(), topic == request->parameters().end() ? "" : topic->second};
    }
    void on_message(const framework::WebSocketConnectionPtr&, std::string&& message,
                    framework::WebSocketMessageType type) override {
        // Only ping frames are kept; text and other frames are dropped.
        if (type != framework::WebSocketMessageType::ping) return;
        std::lock_guard lock(mutex);
        pings.push_back(std::move(message));
    }
    void on_close(const framework::WebSocketConnectionPtr&) override {}

    std::mutex mutex;
    std::optional<Upgrade> upgrade;
    std::vector<std::string> pings;
};

struct State {
    fs::path log_folder;
    std::unique_ptr<vek::web::Batchlink> link;
    std::shared_ptr<ChannelEndpoint> endpoint = std::make_shared<ChannelEndpoint>();
    // Stays 0 until SetUp reads the first port the framework reports.
    unsigned short port = 0;
};

State& state() {
    static State instance;
    return instance;
}

// Filled by add_batch during static initialisation; SetUp moves each function out, leaving the
// stored entries moved-from.
std::vector<std::pair<std::string, std::function<void()>>>& added_batches() {
    static std::vector<std::pair<std::string, std::function<void()>>> batches;
    return batches;
}

// A batch as a batch program writes one: read the arguments, work, free the path.
void batch(const std::string& path) {
    // link() throws if SetUp has not run, and the at() calls below throw out_of_range if the path
    // has no stored arguments or request.
    auto& self = link();
    Run run;
    // On the main loop, where the maps change: no lock.
    const auto& args = self.batchArgs.at(path);
    run.json = args.json;
    run.text = args.text;
    const auto& cookies = self.batchRequests.at(path)->cookies();
    // The trigger tests expect this cookie to hold the batch's own path.
    auto cookie = cookies.find("registerBatchHandler");
    if (cookie != cookies.end()) run.cookie = cookie->second;
    bool held;
    {
        std::lock_guard lock(recorder().mutex);
        // Copied out under the lock and released before b_free, so the recorder mutex is never
        // held while calling into the link.
        held = recorder().held[path];
    }
    // Leaving the path unfreed keeps b_busy true, so later triggers are answered 102 until a test
    // frees it.
    if (!held) self.b_free(path);
    std::lock_guard lock(recorder().mutex);
    // The run is recorded after the free, so a test that sees the new count may already find the
    // batch free again.
    recorder().runs[path].push_back(std::move(run));
}

class Environment : public testing::Environment {
public:
    void SetUp() override {
        auto& s = state();
        std::string pattern = (fs::temp_directory_path() / "batchlink-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern ends up holding the created
        // folder's name.
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        s.log_folder = pattern;

        s.link = std::make_unique<vek::web::Batchlink>();
        s.link->setLogPath(s.log_folder.string());
        s.link->setLogLevel(framework::log::Level::info);
        // Port 0 lets the system pick a free port; the chosen one is read from listening_ports
        // after run.
        s.link->addListener("127.0.0.1", 0);
        s.link->registerBatchHandler(first_path, [] { batch(first_path); }, "");
        s.link->registerBatchHandler(second_path, [] { batch(second_path); }, "");
        for (auto& [path, fn] : added_batches()) s.link->registerBatchHandler(path, std::move(fn), "");
        framework::App::instance().add_websocket("/websockets", s.endpoint);
        // Every registration has to come before run, because setup calls made after it are refused
        // with a log line.
        s.link->run();

        // run returns before the listener is known, so this polls. A failed assertion ends SetUp
        // with the port still 0.
        ASSERT_TRUE(support::eventually([] { return !framework::App::instance().listening_ports().empty(); }));
        s.port = framework::App::instance().listening_ports().front();
    }

    void TearDown() override {
        auto& s = state();
        s.link.reset();  // stops the framework and waits for it
        std::error_code ignored;
        // Errors are ignored so that a folder that is already gone does not fail teardown.
        fs::remove_all(s.log_folder, ignored);
    }
};

// Registered during static initialisation; gtest takes ownership of the environment and calls
// SetUp before the first test.
const auto* const environment = testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

bool add_batch(const std::string& path, std::function<void()> fn) {
    added_batches().emplace_back(path, std::move(fn));
    // Always returns true so that a test file can call it to initialise a namespace-scope bool.
    return true;
}

vek::web::Batchlink& link() {
    if (!state().link) throw std::logic_error("the batch program is not set up");
    return *state().link;
}

unsigned short port() { return state().port; }

std::vector<Run> runs(const std::string& path) {
    std::lock_guard lock(recorder().mutex);
    // Returns a copy so that callers can inspect it without the lock; an unknown path gives an
    // empty vector.
    return recorder().runs[path];
}

void hold(const std::string& path, bool held) {
    std::lock_guard lock(recorder().mutex);
    recorder().held[path] = held;
}

void drain() {
    // The promise lives in a shared_ptr so the queued job can still set it after drain has timed
    // out and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    // Relies on the loop running queued jobs in order, so this marker runs only after everything
    // queued before it.
    link().queueInLoopAsync([done] { done->set_value(); });
    if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("the main loop does not run");
}

std::string log_text() {
    // A missing file gives an empty string rather than an error.
    std::ifstream in(state().log_folder / "tallybrook.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<Upgrade> channel_upgrade() {
    std::lock_guard lock(state().endpoint->mutex);
    // Both getters copy under the endpoint's mutex, because the framework's threads write these
    // fields.
    return state().endpoint->upgrade;
}

std::vector<std::string> channel_pings() {
    std::lock_guard lock(state().endpoint->mutex);
    return state().endpoint->pings;
}

}  // namespace harness
