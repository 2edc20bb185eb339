// The HTTP and WebSocket clients: coroutines on the application's main loop,
// so their state needs no lock; calls from other threads are posted there.
#include "framework/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "framework/log.h"
#include "framework/server.h"
#include "framework/websocket_peer.h"
#include "framework/text.h"

namespace framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Gives each ClientResult a fixed text for logs and messages; a value outside the listed
// enumerators, such as one cast from an integer, falls through the switch to "unknown".
std::string_view to_string(ClientResult result) {
    switch (result) {
        case ClientResult::ok: return "ok";
        case ClientResult::bad_response: return "bad response";
        case ClientResult::network_failure: return "network failure";
        case ClientResult::bad_server_address: return "bad server address";
        case ClientResult::timeout: return "timeout";
        case ClientResult::handshake_error: return "handshake error";
    }
    return "unknown";
}

using detail::describe;
using detail::iequals;

namespace {

// Completion token under which awaited operations return their error_code inside a tuple instead
// of throwing, so that each failure can be mapped to a ClientResult.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// How long a WebSocket client waits for its TCP connection and, separately,
// for the upgrade answer.
constexpr auto websocket_connect_timeout = std::chrono::seconds(30);



// Completion handler for co_spawn: the pointer is null when the coroutine finished normally, so
// only a coroutine that ended by an exception is logged.
void log_escaped(std::exception_ptr escaped) {
    if (escaped) FW_LOG_ERROR << "a client stopped by an exception: " << describe(escaped);
}

// Runs a callback of the user; what it throws is logged, never let into the loop.
template <class Call>
void guarded(const char* what, Call&& call) {
    // Everything is caught: if a callback threw inside send_queued, the coroutine would end early
    // and leave busy_ set, so later requests would only pile up in the queue.
    try {
        call();
    } catch (...) {
        FW_LOG_ERROR << "Unhandled exception in " << what << ", what(): " << describe(std::current_exception());
    }
}

// ------------------------------------------------------------- addresses

struct Address {
    // For "[::1]:8080" this is "::1", while host_header keeps "[::1]:8080".
    std::string host;         // without brackets, for the resolver
    // Always digits only, from 1 to 65535, or "80" when the URL gives none.
    std::string port;
    std::string host_header;  // as written in the URL
};

// "scheme://host[:port]" with an optional trailing slash; nothing else.
std::optional<Address> parse_address(std::string_view url, std::string_view scheme) {
    auto separator = url.find("://");
    if (separator == std::string_view::npos || !iequals(url.substr(0, separator), scheme)) return std::nullopt;
    std::string_view rest = url.substr(separator + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return std::nullopt;

    Address address;
    address.host_header = std::string(rest);
    std::string_view host = rest;
    std::string_view port;
    if (rest.front() == '[') {
        auto close = rest.find(']');
        // close == 1 is "[]", a bracketed but empty host.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            // After the closing bracket only ":port" may follow.
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.empty() || port.empty()) return std::nullopt;
    }
    if (!port.empty()) {
        // At most five digits, checked before accumulating, so value stays below 100000 and cannot
        // overflow; leading zeros are accepted ("08080" is 8080).
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        // Zero and 65536..99999 are out of the port range.
        if (value == 0 || value > 65535) return std::nullopt;
    }
    address.host = std::string(host);
    // Both schemes parsed here are plain ones, so 80 serves for http and ws alike.
    address.port = port.empty() ? "80" : std::string(port);
    return address;
}

// ---------------------------------------------------------------- requests

void percent_encode(std::string& out, std::string_view text, bool keep_reserved) {
    // Each escaped byte becomes '%' and two upper-case hex digits from its high and low nibble: a
    // space (0x20) gives "%20", byte 0xC3 gives "%C3".
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        // A path keeps its own syntax; only what cannot stand in a request
        // line is escaped.
        if (unreserved || (keep_reserved && byte > 0x20 && byte < 0x7f)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
}

// The path and the query parameters, encoded.
std::string request_target(const Request& request) {
    std::string target;
    // An empty or relative path gets a leading slash: "" gives "/", "items" gives "/items".
    if (request.path().empty() || request.path().front() != '/') target.push_back('/');
    percent_encode(target, request.path(), true);
    char separator = '?';
    // Parameters follow the order parameters() yields; names and values escape everything but
    // unreserved bytes, so path "/a b" with q = "x&y" gives "/a%20b?q=x%26y".
    for (const auto& [name, value] : request.parameters()) {
        target.push_back(separator);
        separator = '&';
        percent_encode(target, name, false);
        target.push_back('=');
        percent_encode(target, value, false);
    }
    return target;
}

// Pairs are joined as "a=1; b=2" without escaping; an empty result tells the callers to add no
// Cookie field at all.
std::string cookie_header(const Request& request) {
    std::string text;
    for (const auto& [name, value] : request.cookies()) {
        if (!text.empty()) text.append("; ");
        text.append(name);
        text.push_back('=');
        text.append(value);
    }
    return text;
}

// Header fields that the client writes itself.
bool managed_by_http(std::string_view name) {
    // prepare_payload sets the message length fields from the body, so a copy supplied by the user
    // could contradict them.
    return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

bool managed_by_websocket(std::string_view name) {
    // Beast's handshake writes these fields itself; a user copy would be a duplicate or clash with
    // the key it generates.
    return iequals(name, "host") || iequals(name, "connection") || iequals(name, "upgrade") ||
           iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
           iequals(name, "sec-websocket-key") || iequals(name, "sec-websocket-version");
}

template <class Fields>
ResponsePtr to_response(http::response<http::string_body, Fields>& message) {
    // Copies the status and every header field, repeated ones included, then moves the body out,
    // leaving the message with an empty body; the content type is empty when the answer has none.
    auto response = Response::make(static_cast<int>(message.result_int()));
    for (const auto& field : message)
        response->add_header(std::string(field.name_string()), std::string(field.value()));
    response->set_content_type(std::string(message[http::field::content_type]));
    response->set_body(std::move(message.body()));
    return response;
}

// Methods whose repetition changes nothing that the first did not, so that a
// request of theirs may go again when its answer was lost.
bool idempotent(Method method) {
    // POST, PATCH and the other methods are left out, so once any of their bytes were written they
    // are never resent.
    return method == Method::get || method == Method::head || method == Method::options || method == Method::put ||
           method == Method::del;
}

// Resolves host and port, giving up when the deadline passes.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(const Address& address,
                                                                             std::optional<Clock::time_point> deadline) {
    // The resolver and timer run on the awaiting coroutine's executor, the main loop for both
    // clients here.
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may run after this returns.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline) {
        timer = std::make_shared<asio::steady_timer>(executor, *deadline);
        // The handler captures the resolver's shared pointer, so the resolver still exists
        // whenever the handler runs.
        timer->async_wait([resolver](const error_code& error) {
            if (!error) resolver->cancel();
        });
    }
    auto [error, results] = co_await resolver->async_resolve(address.host, address.port, nothrow);
    // Stops the timer once resolving is over; its handler then gets an error and leaves the
    // resolver alone.
    if (timer) timer->cancel();
    // Only the timer cancels this resolver, so an abort means the deadline passed and is reported
    // as a timeout.
    if (error == asio::error::operation_aborted) error = beast::error::timeout;
    co_return std::pair{error, std::move(results)};
}

// --------------------------------------------------------------- HTTP client

class BeastHttpClient final : public HttpClient {
public:
    // The base URL is parsed once; when it is invalid every request answers bad_server_address
    // without touching the network.
    explicit BeastHttpClient(std::string base_url)
        : HttpClient(std::move(base_url)), address_(parse_address(this->base_url(), "http")) {}

    void send(const RequestPtr& request, ResponseCallback callback, double timeout_seconds) override {
        // The posted lambda and then the coroutine hold self, keeping the client alive until its
        // queue is drained.
        auto self = std::static_pointer_cast<BeastHttpClient>(shared_from_this());
        Pending pending{request, std::move(callback), timeout_seconds};
        // queue_ and busy_ are touched only on the main loop, so they need no lock; busy_ keeps a
        // single send_queued coroutine running, and later sends only append to its queue.
        asio::post(detail::main_context(), [self, pending = std::move(pending)]() mutable {
            self->queue_.push_back(std::move(pending));
            if (self->busy_) return;
            self->busy_ = true;
            asio::co_spawn(detail::main_context(), send_queued(self), log_escaped);
        });
    }

private:
    struct Pending {
        RequestPtr request;
        ResponseCallback callback;
        double timeout_seconds;
    };
    using Outcome = std::pair<ClientResult, ResponsePtr>;

    // One request at a time, in the order they were sent.
    static asio::awaitable<void> send_queued(std::shared_ptr<BeastHttpClient> self) {
        // The queue is checked again after each exchange, so requests posted while one was awaited
        // are served by the same coroutine, in order.
        while (!self->queue_.empty()) {
            Pending pending = std::move(self->queue_.front());
            self->queue_.pop_front();
            // Stays network_failure for a null request or when exchange throws.
            Outcome outcome{ClientResult::network_failure, nullptr};
            try {
                if (pending.request) outcome = co_await self->exchange(*pending.request, pending.timeout_seconds);
            } catch (...) {
                FW_LOG_ERROR << "HTTP client " << self->base_url() << ": " << describe(std::current_exception());
                // After an exception the state of the connection is unknown, so it is dropped and
                // the next request connects anew.
                self->disconnect();
            }
            if (pending.callback)
                guarded("an HTTP client callback", [&] { pending.callback(outcome.first, outcome.second); });
        }
        // Cleared on the main loop right after the empty check, so no posted send can run between
        // them and be left unserved.
        self->busy_ = false;
    }

    asio::awaitable<Outcome> exchange(const Request& request, double timeout_seconds) {
        if (!address_) co_return Outcome{ClientResult::bad_server_address, nullptr};

        std::optional<Clock::time_point> deadline;
        // Zero or a negative timeout means no deadline. One deadline covers resolving, connecting,
        // writing and reading together: 2.5 gives 2.5 s for the whole exchange, retry included.
        if (timeout_seconds > 0) {
            auto timeout = std::chrono::duration<double>(timeout_seconds);
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        }

        http::request<http::string_body> message;
        message.method_string(request.method_text());
        message.target(request_target(request));
        message.version(11);
        // The Host field comes from the URL as written ("localhost:8080") unless the request sets
        // its own.
        if (request.header("host").empty()) message.set(http::field::host, address_->host_header);
        for (const auto& [name, value] : request.headers()) {
            if (!managed_by_http(name)) message.insert(name, value);
        }
        if (auto cookies = cookie_header(request); !cookies.empty()) message.insert(http::field::cookie, cookies);
        message.body() = request.body();
        // Sets the length fields from the body; the user's copies of those fields were skipped
        // above.
        message.prepare_payload();

        // A kept connection the server has closed meanwhile fails before any
        // answer arrives: such a request goes once more on a new connection,
        // unless the server may have applied it already.
        for (bool retried = false;; retried = true) {
            // reused marks a connection kept from an earlier exchange; a fresh one is never
            // retried.
            bool reused = stream_ && stream_->socket().is_open();
            if (reused && !reusable()) {
                disconnect();
                reused = false;
            }
            if (!reused) {
                if (auto result = co_await connect(deadline); result != ClientResult::ok)
                    co_return Outcome{result, nullptr};
            }
            if (deadline) {
                // Set on every pass, so a retry still ends at the original deadline rather than
                // getting a fresh timeout.
                stream_->expires_at(*deadline);
            } else {
                stream_->expires_never();
            }

            http::response_parser<http::string_body> parser;
            // Lifts the parser's default body limit, so an answer of any size is read.
            parser.body_limit(boost::none);
            // An answer to HEAD carries length fields but no body; skip keeps the parser from
            // waiting for one.
            if (request.method() == Method::head) parser.skip(true);
            auto [error, written] = co_await http::async_write(*stream_, message, nothrow);
            if (!error) {
                // A 1xx answer ends with its header: it is the answer.
                std::size_t read = 0;
                // buffer_ holds any bytes read past this answer; reusable() treats such leftovers
                // as unsolicited data.
                std::tie(error, read) = co_await http::async_read(*stream_, buffer_, parser, nothrow);
                if (!error) {
                    // Read before release(), which moves the message out of the parser.
                    bool keep_alive = parser.keep_alive();
                    auto response = parser.release();
                    if (!keep_alive) disconnect();
                    co_return Outcome{ClientResult::ok, to_response(response)};
                }
            }
            disconnect();
            // A timeout is reported as such and never retried.
            if (error == beast::error::timeout) co_return Outcome{ClientResult::timeout, nullptr};
            bool closed_by_server = error == http::error::end_of_stream || error == asio::error::eof ||
                                    error == asio::error::connection_reset || error == asio::error::broken_pipe;
            // Nothing written means the server cannot have applied the request, so even a POST may
            // go again.
            bool unapplied = written == 0 || idempotent(request.method());
            // got_some() false means no byte of an answer arrived; any partial answer shows the
            // server handled the request.
            if (reused && !retried && closed_by_server && !parser.got_some() && unapplied) continue;
            // Errors from Beast's HTTP category are parse failures of the answer, except
            // end_of_stream and partial_message, which are the connection ending and count as
            // network failures.
            bool unreadable = error.category() == http::make_error_code(http::error::end_of_stream).category() &&
                              error != http::error::end_of_stream && error != http::error::partial_message;
            co_return Outcome{unreadable ? ClientResult::bad_response : ClientResult::network_failure, nullptr};
        }
    }

    asio::awaitable<ClientResult> connect(std::optional<Clock::time_point> deadline) {
        // Resolving failures other than the deadline are treated as a wrong server address.
        auto [resolve_error, endpoints] = co_await resolve(*address_, deadline);
        if (resolve_error == beast::error::timeout) co_return ClientResult::timeout;
        if (resolve_error) co_return ClientResult::bad_server_address;

        // A new stream replaces any earlier one, and the buffer is emptied so no bytes of the old
        // connection remain.
        stream_.emplace(detail::main_context());
        buffer_.clear();
        if (deadline) {
            stream_->expires_at(*deadline);
        } else {
            stream_->expires_never();
        }
        // Every address in turn: "localhost" may name ::1 first while the
        // server listens on IPv4 only.
        auto [error, endpoint] = co_await stream_->async_connect(endpoints, nothrow);
        if (error) {
            disconnect();
            co_return error == beast::error::timeout ? ClientResult::timeout : ClientResult::network_failure;
        }
        error_code ignored;
        // Small requests go out at once instead of waiting to be coalesced; a failure only affects
        // latency, so it is ignored.
        stream_->socket().set_option(tcp::no_delay(true), ignored);
        co_return ClientResult::ok;
    }

    // Whether the kept connection may carry the next request: a server that
    // closed it while idle (or sent what nobody asked for) has left end of
    // stream, an error or bytes behind, seen without waiting.
    bool reusable() {
        // Bytes already buffered but unread are an answer nobody asked for.
        if (buffer_.size() != 0) return false;
        auto& socket = stream_->socket();
        error_code error;
        // Non-blocking mode makes the peek return at once instead of waiting for data.
        socket.non_blocking(true, error);
        if (error) return false;
        char byte;
        // message_peek leaves any byte in the socket; only would_block, nothing pending and no end
        // of stream, counts as a usable connection.
        socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        return error == asio::error::would_block;
    }

    void disconnect() {
        if (stream_) {
            error_code ignored;
            // Errors are ignored because the socket may already be closed by the peer.
            stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream_->close();
        }
        // Emptied even without a stream, so no leftover bytes carry into the next connection.
        buffer_.clear();
    }

    std::optional<Address> address_;
    std::optional<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    std::deque<Pending> queue_;
    bool busy_ = false;
};

// ---------------------------------------------------------- WebSocket client

class BeastWebSocketClient;

// One open connection of a WebSocket client. Its state lives on the main
// loop; send, close and set_ping may come from any thread.
class ClientConnection final : public detail::WebSocketPeer<beast::tcp_stream> {
public:
    explicit ClientConnection(asio::io_context& context) : WebSocketPeer(log_escaped, context) {}

    // Hands every frame to the client's message handler until the connection ends.
    static asio::awaitable<void> read_loop(std::shared_ptr<ClientConnection> self,
                                           std::shared_ptr<BeastWebSocketClient> client);
};

// Unlike the HTTP client its setters, stop and connection() may run on any thread, so handler_,
// close_handler_ and connection_ are guarded by mutex_.
class BeastWebSocketClient final : public WebSocketClient {
public:
    explicit BeastWebSocketClient(std::string base_url)
        : WebSocketClient(std::move(base_url)), address_(parse_address(this->base_url(), "ws")) {}

    void set_message_handler(MessageHandler handler) override {
        std::lock_guard lock(mutex_);
        // Kept behind a shared pointer so deliver can copy it under the lock and call it after
        // unlocking; a handler that calls this setter therefore does not block on mutex_.
        handler_ = std::make_shared<MessageHandler>(std::move(handler));
    }

    void set_close_handler(CloseHandler handler) override {
        std::lock_guard lock(mutex_);
        close_handler_ = std::make_shared<CloseHandler>(std::move(handler));
    }

    void connect(const RequestPtr& upgrade, ConnectCallback callback) override {
        auto self = std::static_pointer_cast<BeastWebSocketClient>(shared_from_this());
        // Each connect opens a new connection on the main loop; once it succeeds it replaces
        // whichever connection was current.
        asio::post(detail::main_context(), [self, upgrade, callback = std::move(callback)]() mutable {
            asio::co_spawn(detail::main_context(), open(self, upgrade, std::move(callback)), log_escaped);
        });
    }

    WebSocketConnectionPtr connection() const override {
        std::lock_guard lock(mutex_);
        // Gives null as soon as the connection reports itself no longer connected, even before
        // ended() has cleared it.
        return connection_ && connection_->connected() ? connection_ : nullptr;
    }

    void stop() override {
        std::shared_ptr<ClientConnection> open;
        {
            // Let go at once, so that its end is not reported as a loss.
            std::lock_guard lock(mutex_);
            // Cleared under the lock but closed outside it; since connection_ no longer matches,
            // ended() reports no close for it.
            open = std::exchange(connection_, nullptr);
        }
        if (open) open->close();
    }

    // The handler as it is now; a copy, so that it may replace itself.
    std::shared_ptr<MessageHandler> handler() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }

    void deliver(std::string&& message, WebSocketMessageType type) {
        auto current = handler();
        // Without a handler, or with an empty function, the frame is dropped.
        if (!current || !*current) return;
        auto self = shared_from_this();
        // The message is moved into the handler, which may keep it.
        guarded("a WebSocket client message handler", [&] { (*current)(std::move(message), self, type); });
    }

    // On the main loop, once connection's read loop is over.
    void ended(const std::shared_ptr<ClientConnection>& connection) {
        std::shared_ptr<CloseHandler> handler;
        {
            std::lock_guard lock(mutex_);
            // One stopped or replaced is no news to the owner.
            if (connection_ != connection) return;
            connection_.reset();
            // Copied under the lock and called after it is released, so the close handler may call
            // connect or stop itself.
            handler = close_handler_;
        }
        if (!handler || !*handler) return;
        auto self = shared_from_this();
        guarded("a WebSocket close handler", [&] { (*handler)(self); });
    }

private:
    static asio::awaitable<void> open(std::shared_ptr<BeastWebSocketClient> self, RequestPtr upgrade,
                                      ConnectCallback callback) {
        ClientResult result = ClientResult::ok;
        ResponsePtr response;
        std::shared_ptr<ClientConnection> connection;
        try {
            // The tuple is assigned only when handshake returns; on an exception the defaults
            // above are kept and the result is set below.
            std::tie(result, response, connection) = co_await self->handshake(upgrade);
        } catch (...) {
            FW_LOG_ERROR << "WebSocket client " << self->base_url() << ": " << describe(std::current_exception());
            result = ClientResult::network_failure;
            connection.reset();
        }
        if (connection) {
            std::shared_ptr<ClientConnection> earlier;
            {
                std::lock_guard lock(self->mutex_);
                // The new connection is installed before the earlier one is closed, so the earlier
                // one's ended() finds no match and stays silent.
                earlier = std::exchange(self->connection_, connection);
            }
            if (earlier) earlier->close();
        }
        // The callback runs before the read loop is spawned, so the owner has the connection
        // result before any message is delivered.
        if (callback) guarded("a WebSocket connect callback", [&] { callback(result, response, self); });
        if (connection)
            asio::co_spawn(detail::main_context(), ClientConnection::read_loop(connection, self), log_escaped);
    }

    using Handshake = std::tuple<ClientResult, ResponsePtr, std::shared_ptr<ClientConnection>>;

    asio::awaitable<Handshake> handshake(const RequestPtr& upgrade) {
        if (!address_) co_return Handshake{ClientResult::bad_server_address, nullptr, nullptr};
        // One deadline covers resolving and the TCP connection; the upgrade has its own limit set
        // further down.
        auto deadline = Clock::now() + websocket_connect_timeout;
        auto [resolve_error, endpoints] = co_await resolve(*address_, deadline);
        if (resolve_error == beast::error::timeout) co_return Handshake{ClientResult::timeout, nullptr, nullptr};
        if (resolve_error) co_return Handshake{ClientResult::bad_server_address, nullptr, nullptr};

        auto connection = std::make_shared<ClientConnection>(detail::main_context());
        auto& stream = connection->stream();
        auto& socket = beast::get_lowest_layer(stream);
        socket.expires_at(deadline);
        auto [connect_error, endpoint] = co_await socket.async_connect(endpoints, nothrow);
        if (connect_error) {
            // A connect past the deadline is a timeout; any other failure is a network failure.
            bool late = connect_error == beast::error::timeout;
            co_return Handshake{late ? ClientResult::timeout : ClientResult::network_failure, nullptr, nullptr};
        }
        error_code ignored;
        socket.socket().set_option(tcp::no_delay(true), ignored);
        // The WebSocket stream keeps its own time from here.
        socket.expires_never();
        // Beast's suggested client timeouts, with only the handshake limit replaced by the same 30
        // seconds.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = websocket_connect_timeout;
        stream.set_option(timeouts);

        std::vector<std::pair<std::string, std::string>> fields;
        // Without an upgrade request the handshake asks for "/" with no extra fields.
        std::string target = "/";
        if (upgrade) {
            target = request_target(*upgrade);
            for (const auto& [name, value] : upgrade->headers()) {
                if (!managed_by_websocket(name)) fields.emplace_back(name, value);
            }
            if (auto cookies = cookie_header(*upgrade); !cookies.empty()) fields.emplace_back("Cookie", cookies);
        }
        // The decorator adds the user's fields to the handshake request; the fields Beast manages
        // itself were filtered out above.
        stream.set_option(websocket::stream_base::decorator(
            [fields = std::move(fields)](websocket::request_type& request) {
                for (const auto& [name, value] : fields) request.insert(name, value);
            }));

        websocket::response_type answer;
        auto [error] = co_await stream.async_handshake(answer, address_->host_header, target, nothrow);
        ResponsePtr response;
        // upgrade_declined means the server answered with a status other than 101; that answer,
        // e.g. a 401, is returned with handshake_error so the caller can inspect it.
        if (!error || error == websocket::error::upgrade_declined) response = to_response(answer);
        if (error) {
            // Closes the TCP stream directly, since no WebSocket close can be sent without a
            // completed handshake.
            stream.next_layer().close();
            auto result = error == beast::error::timeout ? ClientResult::timeout : ClientResult::handshake_error;
            co_return Handshake{result, response, nullptr};
        }
        // Outgoing messages are sent as text frames unless a send says otherwise.
        stream.text(true);
        connection->opened();
        co_return Handshake{ClientResult::ok, response, connection};
    }

    std::optional<Address> address_;
    mutable std::mutex mutex_;
    std::shared_ptr<MessageHandler> handler_;
    std::shared_ptr<CloseHandler> close_handler_;
    std::shared_ptr<ClientConnection> connection_;
};

asio::awaitable<void> ClientConnection::read_loop(std::shared_ptr<ClientConnection> self,
                                                  std::shared_ptr<BeastWebSocketClient> client) {
    // Frames are handed to the client, which looks up its current message handler for each one.
    auto deliver = [client](std::string&& message, WebSocketMessageType type) {
        client->deliver(std::move(message), type);
    };
    self->deliver_control_frames(deliver);
    // The handshake has already succeeded here, so the awaitable given to read_frames yields true
    // without waiting.
    auto opened_at_the_handshake = []() -> asio::awaitable<bool> { co_return true; };
    co_await self->read_frames(opened_at_the_handshake(), deliver);
    // Called once the frames end; ended() ignores a connection that was stopped or replaced
    // meanwhile.
    client->ended(self);
}

}  // namespace

// Created through make_shared because send relies on shared_from_this to keep the client alive
// while its requests are pending.
std::shared_ptr<HttpClient> HttpClient::make(std::string base_url) {
    return std::make_shared<BeastHttpClient>(std::move(base_url));
}

// The same holds for connect and deliver, which take shared_from_this.
std::shared_ptr<WebSocketClient> WebSocketClient::make(std::string base_url) {
    return std::make_shared<BeastWebSocketClient>(std::move(base_url));
}

}  // namespace framework
