// What a batch program links to take part in the system: its own HTTP
// listener on which each batch is triggered (one run per batch at a time),
// the event loops on a thread of their own, a WebSocket channel to the
// service's relay, and HTTP clients for talking to the service.
//
// Choices of this library:
// - ioBusy and batchBusy are guarded by stateMutex; a trigger's busy test and
//   its claim of the path happen under one lock, so two simultaneous
//   triggers of a path cannot both be accepted.
// - batchArgs and batchRequests are written only on the main loop, under
//   stateMutex, in the job that runs the batch, right before it: a batch (or
//   anything else on the main loop) reads them without a lock; another thread
//   locks stateMutex around its read (the operations below take it
//   themselves: do not call them while holding it).
// - A trigger whose body is not JSON is answered with an empty 400.
// - The batch channel opens again by itself: after a close or a failed
//   attempt (logged as a warning) it waits 1 s, twice as long after each
//   further failure up to 30 s, and 1 s again once a connection opened. A
//   connection closed by serviceWsClient->stop() is not opened again; quit()
//   and destruction end the attempts.
// - The framework runs once per process: a second run() only logs a warning,
//   and so do addListener and registerBatchHandler once it runs.
// - setLogPath with a folder that cannot be written logs an error and keeps
//   the previous log output.
// - Destroying the object that started the framework asks the framework to
//   quit and, unless called on the framework's own main loop, waits for its
//   loop thread to end, so that no handler still reaches the object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "format/batch/batchargs.h"
#include "framework/client.h"
#include "framework/http.h"
#include "framework/log.h"
#include "framework/websocket.h"

namespace vek::web {

class BatchChannel;

class Batchlink {
public:
    Batchlink();
    ~Batchlink();
    Batchlink(const Batchlink&) = delete;
    Batchlink& operator=(const Batchlink&) = delete;

    // The service at vek::http_base_url + ":5555"; the library sends nothing through it.
    std::shared_ptr<framework::HttpClient> serviceHttpClient;
    // The upgrade request of the batch channel.
    std::shared_ptr<framework::Request> wsRequest;
    // The exclusive-job flag of queueInLoop.
    std::unique_ptr<bool> ioBusy;
    // The service's relay at vek::ws_base_url + ":5555".
    std::shared_ptr<framework::WebSocketClient> serviceWsClient;
    // Per batch path, the arguments and the request of the last accepted trigger.
    std::map<std::string, vek::format::Batchargs> batchArgs;
    std::map<std::string, std::shared_ptr<framework::Request>> batchRequests;
    // The host texts of the last newHttpClient(host, port) and newWebSocketClient.
    std::string httpHost;
    std::string wsHost;
    // The value behind the last newHttpJsonRequest().
    Json::Value jsonBody;
    // Per batch path, whether its batch still runs.
    std::unique_ptr<std::map<std::string, bool>> batchBusy;
    bool hasMessage;
    // Guards ioBusy and batchBusy, and the writes of batchArgs and batchRequests.
    std::mutex stateMutex;

    // Set-up, before run(): the listener and the batches are fixed once the framework runs.
    void addListener(std::string ip, unsigned short port);
    void setLogPath(std::string path);
    void setLogLevel(framework::log::Level level);
    // Starts the framework on a detached thread and returns at once.
    void run();
    void quit();

    // Hands job to the main loop unless an exclusive job is pending; a dropped
    // job is left with the caller. The job (or its caller) calls io_free().
    void queueInLoop(std::function<void()>&& job);
    void queueInLoopAsync(std::function<void()>&& job);
    bool io_busy();
    void io_free();

    std::shared_ptr<framework::HttpClient> newHttpClient(std::string host);
    std::shared_ptr<framework::HttpClient> newHttpClient(std::string host, unsigned short port);
    std::shared_ptr<framework::WebSocketClient> newWebSocketClient(std::string host, unsigned short port);
    // A request whose JSON body is null; jsonBody is reset to null first.
    std::shared_ptr<framework::Request> newHttpJsonRequest();

    // Every HTTP method on path triggers fn on the main loop, one run at a
    // time: fn reads batchArgs[path] and batchRequests[path], without a lock,
    // and must call b_free(path) on every way out. The third argument is not
    // read.
    void registerBatchHandler(std::string path, std::function<void()>&& fn, std::string);
    bool b_busy(std::string path);
    void b_free(std::string path);

    // The batch channel on serviceWsClient: topic "batches" of the service's
    // relay, pinged every 10 s while open, opened again whenever it closes.
    // Called again, it starts over on the client serviceWsClient is now (an
    // earlier channel on another client is closed).
    void b_connect();
    void b_message(framework::WebSocketClient::MessageHandler& handler);
    // Logs every message at info level.
    void b_message();
    bool b_has_message();

private:
    void stop_channel();
    // With stateMutex held.
    bool busy_locked(const std::string& path);

    // Guarded by stateMutex.
    std::shared_ptr<BatchChannel> channel_;
};

}  // namespace vek::web
