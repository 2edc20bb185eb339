// Inside the layer only: the router and the network side of App. Plain types
// here, so that Boost stays in server.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/http.h"
#include "framework/peer_budget.h"

namespace boost::asio {
class io_context;
}

namespace framework {

class WebSocketController;

namespace detail {

// The application's main loop, on which the clients do their I/O.
boost::asio::io_context& main_context();

// Routes by exact path. Filled before the server starts; read-only after.
class Router {
public:
    // A later route for the same path and method replaces the earlier one.
    void add(const std::string& path, Method method, Handler handler);
    void add_any_method(const std::string& path, Handler handler);
    void add_websocket(const std::string& path, std::shared_ptr<WebSocketController> controller);

    // The handler for path and method, or nullptr with status set to 404
    // (no HTTP route on the path) or 405 (none for this method).
    const Handler* find(const std::string& path, Method method, int& status) const;
    // The WebSocket controller on path, or nullptr.
    const std::shared_ptr<WebSocketController>* websocket(const std::string& path) const;

private:
    struct Entry {
        std::vector<std::pair<Method, Handler>> routes;
        Handler any_method;
        std::shared_ptr<WebSocketController> websocket;
    };
    std::unordered_map<std::string, Entry> entries_;
};

struct ServerSettings {
    std::size_t threads = 1;
    std::size_t body_limit = 1 << 20;
    double idle_timeout = 60;  // seconds a read or write may go without progress; 0 or less: never
    std::size_t websocket_message_limit = 128 * 1024;  // bytes of one message, all its fragments
    std::size_t websocket_queue_limit = 4 << 20;  // bytes waiting to be sent on one connection
    // Bytes of large answers and WebSocket texts waiting to be sent to all
    // peers together; 0: no limit.
    std::size_t total_queue_limit = 256 << 20;
    // Tests only: given each cut of a peer for room on its way to the peer's
    // loop, to send on when the test likes; empty: sent at once.
    PeerBudget::CutCarrier carry_cut;
    // Tests only: given the rest of each WebSocket handshake, once its answer
    // is written, to run when the test likes; empty: it goes on at once.
    using Carrier = std::function<void(std::function<void()> go_on)>;
    Carrier carry_handshake;
};

// The I/O threads a server runs for a setting of threads: 0 is one per core.
std::size_t io_thread_count(std::size_t threads);

// The listeners and the I/O threads, each thread with its own loop; accepted
// connections are handed to the loops in turn.
class Server {
public:
    Server(const Router& router, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens at once; throws std::runtime_error
    // "cannot listen on ADDRESS:PORT: reason".
    void listen(const std::string& address, unsigned short port);
    std::vector<unsigned short> ports() const;
    // Starts the I/O threads and accepting.
    void start();
    // Begins a clean stop, once: accepting ends, idle connections and
    // WebSockets are closed, a request being read is cut off, and every
    // request already read is answered and written, its connection then
    // closed. done runs once, on any thread, when no connection is left or
    // grace has passed; the loops keep running until stop().
    void shutdown(std::chrono::steady_clock::duration grace, std::function<void()> done);
    // Stops accepting, stops the I/O loops at once and joins their threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace framework
