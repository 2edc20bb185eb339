// The WebSocket relay: every JSON text a connection sends goes to every
// connection of its topic, the sender included; any other text is dropped.
#pragma once

#include <cstdint>
#include <string>

#include "framework/pubsub.h"
#include "framework/websocket.h"
#include "utils/sql.h"

class MessageController : public framework::WebSocketController {
public:
    // A connection's subscription, kept as its context.
    struct Subscriber {
        std::string topic;
        std::uint64_t subscriberId = 0;
    };

    MessageController();

    void on_open(const framework::RequestPtr& request, const framework::WebSocketConnectionPtr& connection) override;
    void on_message(const framework::WebSocketConnectionPtr& connection, std::string&& message,
                    framework::WebSocketMessageType type) override;
    void on_close(const framework::WebSocketConnectionPtr& connection) override;

private:
    framework::PubSub<std::string> topics;
    // Loaded with the batch monitor's folder so that a broken folder stops
    // the start; the relay runs no statement.
    vek::utils::Sql sql;
};
