/*
 * Builds the service HTTP and WebSocket clients at construction, turns each registered path into a
 * trigger route, starts the framework once per process on a detached thread, and owns the batch
 * channel. ioBusy gates queueInLoop and batchBusy gates each path's trigger, both behind
 * stateMutex. A trigger claims its path under that lock and queues the batch on the main loop,
 * where the path's arguments and request are stored before fn runs; b_free releases the path. The
 * process-wide LoopThread record ties the running framework to the first Batchlink that called
 * run(), and that object's destructor quits the framework and waits for the thread.
 */
#include "web/batchlink/batchlink.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "framework/app.h"
#include "utils/constants.h"
#include "utils/json.h"
#include "web/batchlink/batch_channel.h"

namespace vek::web {

namespace {

using framework::App;

constexpr unsigned short service_port = 5555;
constexpr std::size_t log_size_limit = 100000000;

// The framework runs once per process, on the thread that run() starts; the
// object that started it waits for that thread when it is destroyed.
struct LoopThread {
    std::mutex mutex;
    std::condition_variable ended_signal;
    const Batchlink* owner = nullptr;  // set once, by the first run()
    bool ended = false;
};

LoopThread& loop_thread() {
    // Never destroyed: the detached thread may still report its end while
    // the process exits.
    static LoopThread* state = new LoopThread();
    return *state;
}

// True from the first run() on, even before the loop actually runs; the setup calls use it to
// refuse changes from that point.
bool framework_started() {
    auto& state = loop_thread();
    std::lock_guard lock(state.mutex);
    return state.owner != nullptr;
}

}  // namespace

Batchlink::Batchlink()
    : serviceHttpClient(),
      wsRequest(),
      ioBusy(),
      serviceWsClient(),
      batchArgs(),
      batchRequests(),
      httpHost(),
      wsHost(),
      jsonBody(),
      batchBusy(),
      hasMessage(false) {
    // Both pointers are allocated here and stay non-null for the object's lifetime; every later
    // access dereferences them directly.
    ioBusy = std::make_unique<bool>(false);
    batchBusy = std::make_unique<std::map<std::string, bool>>();
    // Besides making the clients, these calls record httpHost and wsHost.
    serviceHttpClient = newHttpClient(vek::http_base_url, service_port);
    wsRequest = newHttpJsonRequest();
    serviceWsClient = newWebSocketClient(vek::ws_base_url, service_port);
    hasMessage = false;
}

Batchlink::~Batchlink() {
    // The channel is stopped first, so no attempt is scheduled during or after teardown.
    stop_channel();
    auto& state = loop_thread();
    std::unique_lock lock(state.mutex);
    // Only the Batchlink that started the framework quits it and waits, and only while its thread
    // has not yet ended; any other instance only stops its channel.
    if (state.owner != this || state.ended) return;
    App::instance().quit();
    // On the main loop itself the loop cannot end while we wait for it.
    if (App::instance().main_loop().in_loop_thread()) return;
    // wait releases the mutex so the loop thread can set ended; the predicate also covers a notify
    // that came before the wait.
    state.ended_signal.wait(lock, [&] { return state.ended; });
}

void Batchlink::addListener(std::string ip, unsigned short port) {
    if (framework_started()) {
        FW_LOG_WARN << "vek::web::Batchlink::addListener: the framework already runs; " << ip << ":" << port
                    << " not added";
        return;
    }
    App::instance().add_listener(ip, port);
}

void Batchlink::setLogPath(std::string path) {
    const framework::log::FileSettings settings{path, "", log_size_limit};
    // Opened now, so that a folder that cannot be written is reported here
    // and the previous output stays, instead of failing the framework's start.
    try {
        framework::log::set_output(settings);
    } catch (const std::exception& e) {
        FW_LOG_ERROR << "vek::web::Batchlink::setLogPath: " << e.what();
        return;
    }
    // The app gets the settings only after set_output succeeded.
    App::instance().set_log_output(settings);
}

void Batchlink::setLogLevel(framework::log::Level level) {
    framework::log::set_level(level);
    App::instance().set_log_level(level);
}

void Batchlink::run() {
    auto& state = loop_thread();
    {
        std::lock_guard lock(state.mutex);
        // owner is set under the lock before the thread starts, so of two concurrent run() calls
        // only one goes on.
        if (state.owner != nullptr) {
            FW_LOG_WARN << "vek::web::Batchlink::run: the framework runs once per process; ignored";
            return;
        }
        state.owner = this;
    }
    std::thread([] {
        try {
            App::instance().run();
        } catch (const std::exception& e) {
            // An exception must not leave a thread: the batch program goes on without the framework.
            FW_LOG_ERROR << "vek::web::Batchlink::run: " << e.what();
        }
        auto& state = loop_thread();
        std::lock_guard lock(state.mutex);
        // ended is set even when App::run threw, so the destructor never waits for a thread that
        // has already finished.
        state.ended = true;
        state.ended_signal.notify_all();
    }).detach();
}

void Batchlink::quit() {
    stop_channel();
    App::instance().quit();
}

void Batchlink::queueInLoop(std::function<void()>&& job) {
    std::lock_guard lock(stateMutex);
    // While a job is pending, a new job is dropped, not queued; the flag stays set until
    // io_free().
    if (*ioBusy) return;
    *ioBusy = true;
    App::instance().main_loop().queue(std::move(job));
}

// Skips the ioBusy gate: any number of these jobs may wait on the loop at once.
void Batchlink::queueInLoopAsync(std::function<void()>&& job) { App::instance().main_loop().queue(std::move(job)); }

bool Batchlink::io_busy() {
    std::lock_guard lock(stateMutex);
    return *ioBusy;
}

void Batchlink::io_free() {
    std::lock_guard lock(stateMutex);
    *ioBusy = false;
}

std::shared_ptr<framework::HttpClient> Batchlink::newHttpClient(std::string host) {
    return framework::HttpClient::make(std::move(host));
}

std::shared_ptr<framework::HttpClient> Batchlink::newHttpClient(std::string host, unsigned short port) {
    httpHost = host + ":" + std::to_string(port);
    return newHttpClient(httpHost);
}

std::shared_ptr<framework::WebSocketClient> Batchlink::newWebSocketClient(std::string host, unsigned short port) {
    wsHost = host + ":" + std::to_string(port);
    return framework::WebSocketClient::make(wsHost);
}

std::shared_ptr<framework::Request> Batchlink::newHttpJsonRequest() {
    jsonBody = Json::Value();
    auto request = std::make_shared<framework::Request>();
    request->set_json_body(jsonBody);
    return request;
}

void Batchlink::registerBatchHandler(std::string path, std::function<void()>&& fn, std::string) {
    if (framework_started()) {
        FW_LOG_WARN << "vek::web::Batchlink::registerBatchHandler: the framework already runs; " << path
                    << " not registered";
        return;
    }
    auto handler = [self = this, fn = std::move(fn), path](const framework::RequestPtr& request,
                                                         framework::Callback&& callback) {
        FW_LOG_INFO << "vek::web::Batchlink::registerBatchHandler: " << path;
        const std::string body = request->body();
        if (!vek::utils::json::readable(body)) {
            FW_LOG_INFO << "request not json body";
            callback(framework::Response::make(static_cast<int>(framework::Status::bad_request)));
            return;
        }
        // Validated before the busy test: an invalid body fails alike whether or not the batch runs.
        const Json::Value value = vek::utils::json::read(body);
        // A JSON body that Batchargs refuses, such as one without a string "user", fails here,
        // before any path is claimed.
        vek::format::Batchargs args(value);

        // processing is the answer when the path is already busy; ok is the answer when this
        // trigger claimed it.
        framework::Status status = framework::Status::processing;
        {
            std::lock_guard lock(self->stateMutex);
            // The test and the claim share one lock, so of two simultaneous triggers only one sets
            // the flag.
            if (!self->busy_locked(path)) {
                (*self->batchBusy)[path] = true;
                request->add_cookie("registerBatchHandler", path);
                // The maps change only on the main loop, where batches run, so
                // that a batch reads its own entries there without the lock.
                App::instance().main_loop().queue([self, fn, path, args = std::move(args), request] {
                    {
                        std::lock_guard lock(self->stateMutex);
                        self->batchArgs[path] = args;
                        self->batchRequests[path] = request;
                    }
                    // fn runs outside the lock; the path stays claimed until fn, or its caller,
                    // calls b_free(path).
                    fn();
                });
                status = framework::Status::ok;
            }
        }
        // The answer goes out at once, before the batch has run.
        callback(framework::Response::make(static_cast<int>(status)));
    };
    App::instance().add_route_any_method(path, std::move(handler), "");
}

bool Batchlink::busy_locked(const std::string& path) {
    auto found = batchBusy->find(path);
    // A path with no entry counts as free, just as one set to false; b_free on such a path changes
    // nothing.
    if (found == batchBusy->end() || !found->second) return false;
    FW_LOG_INFO << "Batchlink::b_busy(" << path << ") -> true";
    return true;
}

bool Batchlink::b_busy(std::string path) {
    std::lock_guard lock(stateMutex);
    return busy_locked(path);
}

void Batchlink::b_free(std::string path) {
    std::lock_guard lock(stateMutex);
    auto found = batchBusy->find(path);
    if (found != batchBusy->end()) found->second = false;
}

void Batchlink::b_connect() {
    // The new channel takes the client serviceWsClient holds now, together with wsRequest.
    auto channel = std::make_shared<BatchChannel>(serviceWsClient, wsRequest);
    std::shared_ptr<BatchChannel> earlier;
    {
        std::lock_guard lock(stateMutex);
        earlier = std::exchange(channel_, channel);
    }
    // The earlier channel is stopped at once from the calling thread; its client is stopped on the
    // loop only when it differs, because on a shared client the new channel takes over the
    // connection.
    if (earlier) earlier->stop();
    App::instance().main_loop().queue([earlier, channel] {
        // One channel per Batchlink: the earlier one's connection ends with it.
        if (earlier && earlier->client() != channel->client()) earlier->client()->stop();
        channel->start();
    });
}

void Batchlink::stop_channel() {
    std::lock_guard lock(stateMutex);
    if (channel_) channel_->stop();
}

void Batchlink::b_message(framework::WebSocketClient::MessageHandler& handler) {
    serviceWsClient->set_message_handler(handler);
    // The flag only records that some handler was set; each call replaces the earlier handler.
    hasMessage = true;
}

void Batchlink::b_message() {
    serviceWsClient->set_message_handler(
        [](std::string&& message, const std::shared_ptr<framework::WebSocketClient>&, framework::WebSocketMessageType) {
            FW_LOG_INFO << message;
        });
    hasMessage = true;
}

bool Batchlink::b_has_message() { return hasMessage; }

}  // namespace vek::web
