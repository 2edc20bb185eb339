/*
 * Reopens one WebSocket client by itself. start sets the upgrade to /websockets with
 * websockets=batches and installs a close handler, then makes the first attempt. A failed attempt
 * and a close both go through again, which schedules the next attempt on the main loop after
 * pause_ and doubles pause_. A successful connect sets the ping and resets the pause and the
 * attempt count. Every callback holds the channel weakly and every step checks stopped_, so a
 * stopped or released channel makes no further attempt.
 */
#include "web/batchlink/batch_channel.h"

#include <algorithm>

#include "framework/app.h"
#include "framework/log.h"

namespace vek::web {

namespace {

const char* const ping_text = "WebSocket Ping Polling Meesage.";
constexpr std::chrono::seconds ping_interval{10};

}  // namespace

void BatchChannel::start() {
    upgrade_->set_path("/websockets");
    upgrade_->set_parameter("websockets", "batches");
    upgrade_->set_method(framework::Method::get);
    client_->set_close_handler([weak = weak_from_this()](const std::shared_ptr<framework::WebSocketClient>&) {
        if (auto self = weak.lock()) self->closed();
    });
    attempt();
}

void BatchChannel::attempt() {
    if (stopped_) return;
    // attempts_ counts from 1 since the last successful connect, so the log shows attempt 1, 2, 3
    // while failures continue.
    FW_LOG_INFO << "vek::web::Batchlink::b_connect: opening " << client_->base_url() << ", attempt " << ++attempts_;
    client_->connect(upgrade_, [weak = weak_from_this()](framework::ClientResult result, const framework::ResponsePtr&,
                                                         const std::shared_ptr<framework::WebSocketClient>& client) {
        if (result != framework::ClientResult::ok) {
            FW_LOG_WARN << "vek::web::Batchlink::b_connect: " << client->base_url() << " "
                        << framework::to_string(result);
            if (auto self = weak.lock()) self->again();
            return;
        }
        // Each connection pings for as long as it lives.
        if (auto connection = client->connection()) connection->set_ping(ping_text, ping_interval);
        if (auto self = weak.lock()) {
            self->pause_ = first_pause;
            self->attempts_ = 0;
        }
    });
}

void BatchChannel::closed() {
    if (stopped_) return;
    FW_LOG_INFO << "vek::web::Batchlink::b_connect: the channel to " << client_->base_url() << " closed";
    again();
}

void BatchChannel::again() {
    if (stopped_) return;
    const auto pause = pause_;
    // The wait uses the value from before doubling. Example: waits of 1, 2, 4, 8 and 16 s, then 30
    // s each time, because min(32, 30) is 30.
    pause_ = std::min(pause_ * 2, longest_pause);
    FW_LOG_INFO << "vek::web::Batchlink::b_connect: next attempt in " << pause.count() << " s";
    framework::App::instance().main_loop().run_after(pause, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->attempt();
    });
}

}  // namespace vek::web
