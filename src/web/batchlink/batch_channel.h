// The batch channel of a Batchlink: topic "batches" of the service's relay
// on one WebSocket client, opened again by itself after a close or a failed
// attempt. Internal to batchlink.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "framework/client.h"
#include "framework/http.h"

namespace vek::web {

// Its state lives on the main loop; what the loop runs later holds it
// weakly, so that nothing reaches it once its Batchlink has let it go.
class BatchChannel : public std::enable_shared_from_this<BatchChannel> {
public:
    BatchChannel(std::shared_ptr<framework::WebSocketClient> client, std::shared_ptr<framework::Request> upgrade)
        : client_(std::move(client)), upgrade_(std::move(upgrade)) {}

    const std::shared_ptr<framework::WebSocketClient>& client() const { return client_; }

    // On the main loop.
    void start();

    // From any thread: no attempt from here on.
    void stop() { stopped_ = true; }

private:
    // The pause before the channel is opened again: doubled after each
    // attempt up to the longest, back to the first once a connection opened.
    static constexpr std::chrono::seconds first_pause{1};
    static constexpr std::chrono::seconds longest_pause{30};

    void attempt();
    void closed();
    void again();

    const std::shared_ptr<framework::WebSocketClient> client_;
    const std::shared_ptr<framework::Request> upgrade_;
    std::atomic<bool> stopped_{false};
    std::chrono::seconds pause_ = first_pause;
    int attempts_ = 0;
};

}  // namespace vek::web
