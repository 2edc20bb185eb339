// A first batch program. It offers one batch, "/hello", on its own HTTP
// listener (127.0.0.1, port 8086 or the first argument). A trigger is a
// request on that path whose JSON body names a "user":
//
//   curl -d '{"user": "alice"}' http://127.0.0.1:8086/hello
//
// Each run does its work, records itself at the service (a batch track, then
// a batch log under that track), says on the topic "batches" that it is done
// and frees the batch; until then every trigger of "/hello" is answered 102.
// The batch channel opens whenever the service is up: started before it, or
// left by a service that restarts, it opens again by itself.
// The program runs until it receives SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "batchlink.h"

namespace {

const std::string batch_path = "/hello";

// Sends a request to the service; then() runs on the framework's main loop
// with the answer, or with null when none came.
void send(vek::web::Batchlink& link, framework::Method method, const std::string& target, const Json::Value& body,
          std::function<void(const framework::ResponsePtr&)> then) {
    auto request = link.newHttpJsonRequest();
    request->set_method(method);
    request->set_path(target);
    request->set_json_body(body);
    link.serviceHttpClient->send(request, [then](framework::ClientResult result, const framework::ResponsePtr& answer) {
        then(result == framework::ClientResult::ok ? answer : nullptr);
    });
}

bool ok(const framework::ResponsePtr& answer) { return answer && answer->status() == 200; }

// One run, on the framework's main loop. The service's answers arrive on that
// loop too, so the run goes on step by step in their callbacks; every way out
// ends in done(), which frees the batch.
void run_batch(vek::web::Batchlink& link, unsigned short port) {
    // The trigger's JSON, "user" checked; on the main loop, where batchArgs
    // changes, so without a lock.
    const Json::Value args = link.batchArgs[batch_path].json;
    const std::string user = args["user"].asString();

    // The batch's own work; a stand-in here. It holds the main loop, which a
    // batch may: triggers are answered meanwhile on the listener's threads.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    auto done = [&link, user](const std::string& state, const Json::Value& track_id) {
        // Tell the topic "batches"; the relay passes on JSON texts only.
        Json::Value message;
        message["batch"] = batch_path;
        message["user"] = user;
        message["state"] = state;
        message["track_id"] = track_id;
        if (auto channel = link.serviceWsClient->connection()) channel->send(framework::to_compact_json(message));
        link.b_free(batch_path);  // the next trigger may run the batch again
    };

    Json::Value track;
    track["id"] = 0;  // required; the service numbers its tracks itself
    track["user"] = user;
    track["path"] = batch_path;
    track["port"] = port;
    track["args"] = framework::to_compact_json(args);  // a JSON text, not an object
    send(link, framework::Method::post, "/batches/tracks/json", track, [=, &link](const framework::ResponsePtr& answer) {
        if (!ok(answer)) return done("failed", Json::Value());
        // The service does not answer the new track's id: find it in the listing.
        send(link, framework::Method::get, "/batches/tracks/json", Json::Value(),
             [=, &link](const framework::ResponsePtr& listing) {
                 Json::Value track_id;
                 if (ok(listing) && vek::utils::json::readable(listing->body())) {
                     for (const auto& row : vek::utils::json::read(listing->body()))
                         if (row["path"] == batch_path && row["user"] == user) track_id = row["id"];
                 }
                 if (track_id.isNull()) return done("failed", track_id);

                 Json::Value log;
                 log["track_id"] = track_id;
                 log["status"] = 1;  // 1 to 7; this program says 1 for a run that went well
                 log["message"] = "hello, " + user;
                 // Required but not stored: the service takes them from the track and its clock.
                 log["created_at"] = "";
                 log["path"] = batch_path;
                 log["port"] = port;
                 send(link, framework::Method::post, "/batches/logs/json", log,
                      [=](const framework::ResponsePtr& stored) { done(ok(stored) ? "done" : "failed", track_id); });
             });
    });
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 8086;

    // SIGINT and SIGTERM end the program. Blocked before the framework starts
    // its threads, which inherit the mask, they reach only sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Its serviceHttpClient and serviceWsClient already point at the service.
    vek::web::Batchlink link;
    link.addListener("127.0.0.1", port);
    link.registerBatchHandler(batch_path, [&link, port] { run_batch(link, port); }, "");

    // The batch channel: every JSON text on the topic "batches", this
    // program's own included, arrives here, and every 10 s the pong that
    // answers the channel's ping, whose text is not JSON.
    framework::WebSocketClient::MessageHandler print =
        [](std::string&& text, const std::shared_ptr<framework::WebSocketClient>&, framework::WebSocketMessageType) {
            std::cout << "batches: " << text << std::endl;
        };
    link.b_message(print);
    link.b_connect();

    link.run();  // returns at once: the framework runs on a thread of its own
    std::cout << "batch " << batch_path << " on 127.0.0.1:" << port << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    // Leaving main destroys link, which stops the framework and waits for it.
    return 0;
}
