#include "websocket/MessageController.h"

#include <memory>
#include <utility>

#include "framework/app.h"
#include "framework/log.h"
#include "utils/json.h"

using framework::RequestPtr;
using framework::WebSocketConnectionPtr;
using framework::WebSocketMessageType;

static framework::WebSocketRegistration<MessageController> registration{"/websockets"};

MessageController::MessageController() : sql("/sqlite3/batch/batches") {}

void MessageController::on_open(const RequestPtr& request, const WebSocketConnectionPtr& connection) {
    FW_LOG_DEBUG << "new websocket connection!";
    Subscriber subscriber;
    const auto& parameters = request->parameters();
    if (auto found = parameters.find("websockets"); found != parameters.end()) subscriber.topic = found->second;
    // The handler keeps the connection alive until it is unsubscribed.
    subscriber.subscriberId =
        topics.subscribe(subscriber.topic, [connection](const std::string&, const std::string& message) {
            connection->send(message);
        });
    connection->set_context(std::make_shared<Subscriber>(std::move(subscriber)));
}

// Pings and binary frames are relayed too: the batch client's pings carry a
// text that is not JSON, so only what is JSON goes on. The message goes on
// whole, so it is tested whole: to its last byte, past any NUL.
void MessageController::on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                                   WebSocketMessageType type) {
    if (!vek::utils::json::readable(message)) return;
    if (type == WebSocketMessageType::text) FW_LOG_DEBUG << "recv a message";
    topics.publish(connection->context<Subscriber>()->topic, message);
}

void MessageController::on_close(const WebSocketConnectionPtr& connection) {
    FW_LOG_DEBUG << "websocket closed!";
    const auto subscriber = connection->context<Subscriber>();
    topics.unsubscribe(subscriber->topic, subscriber->subscriberId);
}
