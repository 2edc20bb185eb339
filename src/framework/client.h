// HTTP and WebSocket clients. They run on the application's main loop: their
// callbacks and message handlers run there, once App::run() runs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/http.h"
#include "framework/websocket.h"

namespace framework {

enum class ClientResult {
    ok = 0,
    bad_response,
    network_failure,
    bad_server_address,
    timeout,
    handshake_error,
};

std::string_view to_string(ClientResult result);

// A client for one server, given as "http://host[:port]" (port 80 when
// absent). Connects with its first request and keeps the connection for the
// next ones. Only plain HTTP: any other scheme answers bad_server_address.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    using ResponseCallback = std::function<void(ClientResult, const ResponsePtr&)>;

    static std::shared_ptr<HttpClient> make(std::string base_url);
    virtual ~HttpClient() = default;

    const std::string& base_url() const { return base_url_; }

    // Sends request (its method, path, query parameters, headers, cookies and
    // body) and calls back once on the main loop with the response, or with
    // the failure and a null response. Requests are sent one after another.
    // A timeout of zero or less waits as long as the server takes.
    virtual void send(const RequestPtr& request, ResponseCallback callback, double timeout_seconds = 0) = 0;

protected:
    explicit HttpClient(std::string base_url) : base_url_(std::move(base_url)) {}

private:
    std::string base_url_;
};

// A client for one server, given as "ws://host[:port]".
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
public:
    using MessageHandler =
        std::function<void(std::string&&, const std::shared_ptr<WebSocketClient>&, WebSocketMessageType)>;
    using ConnectCallback =
        std::function<void(ClientResult, const ResponsePtr&, const std::shared_ptr<WebSocketClient>&)>;
    using CloseHandler = std::function<void(const std::shared_ptr<WebSocketClient>&)>;

    static std::shared_ptr<WebSocketClient> make(std::string base_url);
    virtual ~WebSocketClient() = default;

    const std::string& base_url() const { return base_url_; }

    // Replaces the handler that receives every message of the connection.
    virtual void set_message_handler(MessageHandler handler) = 0;
    // Replaces the handler told, on the main loop, that the open connection
    // has ended (closed by either side, or lost); connection() is null by
    // then. Not told of a connection that stop() closed or a later connect()
    // replaced.
    virtual void set_close_handler(CloseHandler handler) = 0;
    // Opens the connection with the upgrade request's path, query parameters
    // and headers; calls back once on the main loop with the result, the
    // upgrade response (null when there was none) and this client.
    virtual void connect(const RequestPtr& upgrade, ConnectCallback callback) = 0;
    // The open connection, or null.
    virtual WebSocketConnectionPtr connection() const = 0;
    // Closes the connection, if any; connection() is null from here.
    virtual void stop() = 0;

protected:
    explicit WebSocketClient(std::string base_url) : base_url_(std::move(base_url)) {}

private:
    std::string base_url_;
};

}  // namespace framework
