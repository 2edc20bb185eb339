// Blocking HTTP and WebSocket clients for the tests. Every network operation
// is asynchronous underneath and driven here until it ends or its deadline
// passes, so that a silent server fails a test instead of hanging it.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support.h"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Bounds each connect, write, read and handshake through the stream's own expiry, and each
// WebSocket write through write_side's deadline.
constexpr auto operation_timeout = std::chrono::seconds(20);

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Throws with the operation's name and the error's message, so a failing test reports which step
// broke.
[[noreturn]] void fail(const std::string& what, const beast::error_code& error) {
    throw std::runtime_error(what + ": " + error.message());
}

// Runs the context until done() holds, the context runs out of work, or the
// deadline passes; true when done() holds.
bool run_until(asio::io_context& context, const std::function<bool()>& done,
               std::chrono::steady_clock::time_point deadline) {
    // run_one_until leaves the context stopped once it runs out of work; it must be restarted
    // before a later operation can run on it.
    while (!done()) {
        if (context.stopped()) context.restart();
        // Returns 0 when the deadline passes or no handler was ready; the checks below tell these
        // two cases apart.
        std::size_t ran = context.run_one_until(deadline);
        if (ran == 0 && !done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (context.stopped()) return false;  // nothing left that could finish it
        }
    }
    return true;
}

// For operations that the stream's own expiry already bounds.
std::chrono::steady_clock::time_point no_deadline() { return std::chrono::steady_clock::now() + 2 * operation_timeout; }

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// The stream's 20 s expiry makes the handler fire with a timeout error; the 40 s deadline of
// run_until is only a backstop, and on it the call throws "timed out".
void connect(asio::io_context& context, beast::tcp_stream& stream, unsigned short port) {
    beast::error_code result;
    bool done = false;
    stream.expires_after(operation_timeout);
    stream.async_connect(loopback(port), [&](beast::error_code error) {
        result = error;
        done = true;
    });
    if (!run_until(context, [&] { return done; }, no_deadline())) throw std::runtime_error("timed out");
    if (result) fail("connect to 127.0.0.1:" + std::to_string(port), result);
}

// Methods that Beast does not know are kept as the raw method string, so tests can send any
// method.
bhttp::request<bhttp::string_body> make_request(unsigned short port, const std::string& method,
                                                const std::string& target, const std::string& body,
                                                const Headers& headers) {
    bhttp::request<bhttp::string_body> request;
    bhttp::verb verb = bhttp::string_to_verb(method);
    if (verb == bhttp::verb::unknown)
        request.method_string(method);
    else
        request.method(verb);
    request.target(target);
    request.version(11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    request.body() = body;
    // prepare_payload adds Content-Length, so a POST or PUT with an empty body still says
    // "Content-Length: 0", while an empty GET carries no framing header.
    if (!body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) request.prepare_payload();
    for (const auto& [name, value] : headers) {
        // A framing header given by the test replaces the computed one.
        std::string name_lower = lower(name);
        // Both computed framing headers are dropped, so the one the test gives is the only one
        // sent; insert, unlike set, keeps repeats the test adds.
        if (name_lower == "content-length" || name_lower == "transfer-encoding") {
            request.erase(bhttp::field::content_length);
            request.erase(bhttp::field::transfer_encoding);
        }
        request.insert(name, value);
    }
    return request;
}

// Sends one request on stream and reads its reply; keep_alive tells whether
// the server lets the connection stay open.
HttpReply exchange(asio::io_context& context, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   bhttp::request<bhttp::string_body>& request, bool& keep_alive) {
    beast::error_code result;
    bool done = false;
    stream.expires_after(operation_timeout);
    bhttp::async_write(stream, request, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!run_until(context, [&] { return done; }, no_deadline())) throw std::runtime_error("timed out");
    if (result) fail("write request", result);

    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the body limit to 2^32 bytes so that large listings, such as 5 MB ones, are read
    // whole instead of failing.
    parser.body_limit(std::uint64_t(1) << 32);
    // A HEAD reply announces a length but has no body; skip stops the parser from waiting for it.
    if (request.method() == bhttp::verb::head) parser.skip(true);
    done = false;
    stream.expires_after(operation_timeout);
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!run_until(context, [&] { return done; }, no_deadline())) throw std::runtime_error("timed out");
    if (result) fail("read reply", result);

    auto& response = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = std::move(response.body());
    // Names are lower-cased, and repeated fields are joined with ", ", so "Set-Cookie: a" and
    // "set-cookie: b" become one entry "a, b".
    for (const auto& field : response) {
        std::string name = lower(std::string(field.name_string()));
        auto [at, inserted] = reply.headers.emplace(name, std::string(field.value()));
        if (!inserted) at->second += ", " + std::string(field.value());
    }
    // Taken from the reply's version and Connection header; request() closes the connection when
    // it is false.
    keep_alive = response.keep_alive();
    return reply;
}

}  // namespace

// A missing header and an empty one both give "".
std::string HttpReply::header(const std::string& lower_case_name) const {
    auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
}

// Malformed text gives a null Value; the parser's error messages are dropped.
Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

Json::Value HttpReply::json() const { return parse_json(body); }

// Opens a new connection for this one request and closes it on return.
HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
               const Headers& headers) {
    HttpConnection connection(port);
    return connection.request(method, target, body, headers);
}

HttpReply http_json(unsigned short port, const std::string& method, const std::string& target,
                    const Json::Value& value) {
    // Empty indentation writes the JSON on a single line.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return http(port, method, target, Json::writeString(builder, value), {{"Content-Type", "application/json"}});
}

// Each connection owns its own io_context, driven only on the calling thread through run_until.
struct HttpConnection::Impl {
    asio::io_context context;
    beast::tcp_stream stream{context};
    beast::flat_buffer buffer;
    unsigned short port = 0;
    bool open = false;
};

// open is set only after connect succeeds; a failed connect throws out of the constructor.
HttpConnection::HttpConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    connect(impl_->context, impl_->stream, port);
    impl_->open = true;
}

// Errors are ignored because the server may already have closed its side.
HttpConnection::~HttpConnection() {
    beast::error_code ignored;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->stream.socket().close(ignored);
}

HttpReply HttpConnection::request(const std::string& method, const std::string& target, const std::string& body,
                                  const Headers& headers) {
    // Once marked closed, further requests throw instead of writing to a dead socket.
    if (!open()) throw std::runtime_error("the server closed the connection");
    auto request = make_request(impl_->port, method, target, body, headers);
    bool keep_alive = false;
    try {
        HttpReply reply = exchange(impl_->context, impl_->stream, impl_->buffer, request, keep_alive);
        // After any exception the stream's state is unknown, so the connection is treated as
        // closed.
        if (!keep_alive) impl_->open = false;
        return reply;
    } catch (...) {
        impl_->open = false;
        throw;
    }
}

bool HttpConnection::open() const {
    if (!impl_->open) return false;
    // A peek that reads the end of the stream: the server has closed its side.
    char byte;
    // MSG_PEEK leaves the byte for the next read and MSG_DONTWAIT keeps the call from blocking; 0
    // means the server closed, and EAGAIN means it is open with nothing waiting.
    ssize_t got = ::recv(impl_->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    return true;
}

struct WebSocketClient::Impl {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> socket{context};
    beast::flat_buffer buffer;
    std::deque<std::string> inbox;
    std::deque<std::string> pongs;
    bool reading = false;
    bool ended = false;  // the read side failed or the connection closed

    // Keeps one read outstanding so that control frames are always answered
    // and messages queue up between receive() calls.
    void start_read() {
        if (reading || ended) return;
        reading = true;
        // Any read error, the server's close frame among them, ends the connection for good: ended
        // is never reset, and start_read does nothing after it.
        socket.async_read(buffer, [this](beast::error_code error, std::size_t) {
            reading = false;
            if (error) {
                ended = true;
                return;
            }
            // Each whole message is copied out and the buffer is emptied before the next read, so
            // each inbox entry holds one message.
            inbox.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            start_read();
        });
    }

    // Runs one write-side operation to its end; on timeout the connection is
    // dropped so that the operation (and its buffers) finish here.
    template <class Start>
    void write_side(const char* what, Start start) {
        beast::error_code result;
        bool done = false;
        start([&](beast::error_code error) {
            result = error;
            done = true;
        });
        // Unlike the per-connection expiry, this deadline is checked by run_until itself, because
        // the stream never expires after the handshake.
        auto deadline = std::chrono::steady_clock::now() + operation_timeout;
        if (!run_until(context, [&] { return done; }, deadline)) {
            beast::error_code ignored;
            // Closing makes the pending operation end with an error; waiting for its handler keeps
            // result and done, which live on this stack, valid until it has run.
            beast::get_lowest_layer(socket).socket().close(ignored);
            if (!run_until(context, [&] { return done; }, no_deadline())) throw std::runtime_error("timed out");
            throw std::runtime_error(std::string(what) + ": timed out");
        }
        if (result) fail(what, result);
    }
};

WebSocketClient::WebSocketClient(unsigned short port, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
    auto& layer = beast::get_lowest_layer(impl_->socket);
    // The TCP connection is made on the lowest layer before the WebSocket handshake runs over it.
    connect(impl_->context, layer, port);
    beast::error_code result;
    bool done = false;
    layer.expires_after(operation_timeout);
    impl_->socket.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code error) {
        result = error;
        done = true;
    });
    if (!run_until(impl_->context, [&] { return done; }, no_deadline())) throw std::runtime_error("timed out");
    if (result) fail("WebSocket handshake on " + target, result);
    // From here on deadlines are per call, not per connection.
    layer.expires_never();
    // Pongs are queued for receive_pong; pings from the server are answered by Beast itself while
    // a read is outstanding.
    impl_->socket.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) impl->pongs.emplace_back(payload);
    });
    // Reading starts at once, so messages that arrive before the first receive() are kept.
    impl_->start_read();
}

WebSocketClient::~WebSocketClient() {
    beast::error_code ignored;
    // Closing makes the outstanding read complete with an error, which sets reading to false.
    beast::get_lowest_layer(impl_->socket).socket().close(ignored);
    // Lets the outstanding read finish before its buffers go.
    run_until(impl_->context, [&] { return !impl_->reading; }, std::chrono::steady_clock::now() + operation_timeout);
}

void WebSocketClient::send_text(const std::string& text) {
    // Sets the opcode of this and later messages; send_binary switches it back.
    impl_->socket.text(true);
    impl_->write_side("send text", [&](auto handler) {
        impl_->socket.async_write(asio::buffer(text), [handler](beast::error_code error, std::size_t) { handler(error); });
    });
}

void WebSocketClient::send_binary(const std::string& data) {
    impl_->socket.binary(true);
    impl_->write_side("send binary", [&](auto handler) {
        impl_->socket.async_write(asio::buffer(data), [handler](beast::error_code error, std::size_t) { handler(error); });
    });
}

void WebSocketClient::ping(const std::string& payload) {
    // ping_data holds at most 125 bytes, the WebSocket limit for control frames.
    websocket::ping_data data(payload.begin(), payload.end());
    impl_->write_side("ping", [&](auto handler) { impl_->socket.async_ping(data, handler); });
}

// Returns the oldest queued message, even after the connection has ended; std::nullopt once the
// timeout passes or the connection ends with nothing queued.
std::optional<std::string> WebSocketClient::receive(std::chrono::milliseconds timeout) {
    impl_->start_read();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    run_until(impl_->context, [&] { return !impl_->inbox.empty() || impl_->ended; }, deadline);
    if (impl_->inbox.empty()) return std::nullopt;
    std::string message = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return message;
}

std::optional<std::string> WebSocketClient::receive_pong(std::chrono::milliseconds timeout) {
    impl_->start_read();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    run_until(impl_->context, [&] { return !impl_->pongs.empty() || impl_->ended; }, deadline);
    if (impl_->pongs.empty()) return std::nullopt;
    std::string payload = std::move(impl_->pongs.front());
    impl_->pongs.pop_front();
    return payload;
}

// False once the read side has failed or the socket is closed.
bool WebSocketClient::connected() const { return !impl_->ended && impl_->socket.is_open(); }

// Does nothing if the read side has already ended.
void WebSocketClient::close() {
    if (impl_->ended || !impl_->socket.is_open()) return;
    impl_->write_side("close", [&](auto handler) { impl_->socket.async_close(websocket::close_code::normal, handler); });
    // The outstanding read ends with the server's close frame.
    run_until(impl_->context, [&] { return !impl_->reading; }, std::chrono::steady_clock::now() + operation_timeout);
}

// A blocking connect; refusal or any other error counts as closed.
bool port_open(unsigned short port) {
    asio::io_context context;
    tcp::socket socket(context);
    beast::error_code error;
    socket.connect(loopback(port), error);
    if (error) return false;
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
    return true;
}

// Polls every 10 ms and checks once more at the deadline, so a condition that turns true during
// the last sleep still passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace support
