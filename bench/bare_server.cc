// The yardstick: a bare Beast coroutine server answering "null" as JSON, one
// io_context per thread like the layer. Usage: bare_server PORT THREADS
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Serves one connection until a response is not keep-alive. The buffer outlives each request, so
// bytes read past one message are parsed as the next one. A failed read or write throws out of the
// coroutine, and co_spawn with detached drops the coroutine along with its socket.
asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, asio::use_awaitable);
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = "null";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(socket, response, asio::use_awaitable);
        if (!response.keep_alive()) break;
    }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops) {
    // Hands out connections round-robin: with 3 loops, accepted sockets go to loops 0, 1, 2, 0 and
    // so on.
    for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
        // The socket is bound to loops[next], so its session runs on that loop's thread even
        // though the acceptor lives on loop 0.
        tcp::socket socket = co_await acceptor.async_accept(*loops[next], asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(*loops[next], session(std::move(socket)), asio::detached);
    }
}

int main(int argc, char** argv) {
    auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8080);
    std::size_t threads = argc > 2 ? std::atoi(argv[2]) : 1;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The concurrency hint 1 tells each io_context that a single thread runs it.
    for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*loops[0], {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(*loops[0], listen(acceptor, loops), asio::detached);
    std::vector<std::thread> workers;
    for (auto& loop : loops) workers.emplace_back([&loop] {
        // The guard keeps run() from returning while a loop has no work yet, for example loop 1
        // before its first connection.
        auto guard = asio::make_work_guard(*loop);
        loop->run();
    });
    // The guards are never released, so these joins wait for as long as the loops run.
    for (auto& worker : workers) worker.join();
}
