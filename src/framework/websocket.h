// WebSocket endpoints: a controller is told of each connection, each message
// and each close; a connection sends text frames and carries one context.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "framework/http.h"

namespace framework {

enum class WebSocketMessageType { text, binary, ping, pong, close, unknown };

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // Queues one text frame; safe from any thread, a no-op once closed.
    virtual void send(std::string text) = 0;
    virtual void close() = 0;
    virtual bool connected() const = 0;
    // Sends a ping frame carrying text every interval for as long as the
    // connection lives; a later call replaces the earlier one.
    virtual void set_ping(std::string text, std::chrono::duration<double> interval) = 0;

    void set_context(std::shared_ptr<void> context) { context_ = std::move(context); }
    template <class T>
    std::shared_ptr<T> context() const {
        return std::static_pointer_cast<T>(context_);
    }

private:
    std::shared_ptr<void> context_;
};

using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

// Callbacks run on the connection's I/O loop: on_open once before any
// message, on_message for every frame (text, binary, and ping, pong and close
// frames with their payload; pings are answered with a pong first), on_close
// once at the end.
class WebSocketController {
public:
    virtual ~WebSocketController() = default;
    virtual void on_open(const RequestPtr& request, const WebSocketConnectionPtr& connection) = 0;
    virtual void on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                            WebSocketMessageType type) = 0;
    virtual void on_close(const WebSocketConnectionPtr& connection) = 0;
};

}  // namespace framework
