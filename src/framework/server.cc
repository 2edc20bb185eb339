// The HTTP/1.1 and WebSocket server: one straight coroutine per connection.
#include "framework/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "framework/db.h"
#include "framework/log.h"
#include "framework/memory_return.h"
#include "framework/peer_budget.h"
#include "framework/standstill.h"
#include "framework/websocket.h"
#include "framework/websocket_peer.h"
#include "framework/text.h"

namespace framework::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);


// True when the comma-separated list holds token, in any case.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}


// ---------------------------------------------------------------- requests

// Parses straight into a framework::Request, so no second copy of the
// header is made.
class RequestParser final : public http::basic_parser<true> {
public:
    // What the request line and the fields of a request may take together,
    // with the empty lines skipped before them.
    static constexpr std::size_t header_size_limit = 8192;

    explicit RequestParser(std::size_t body_limit, std::size_t empty_lines_before = 0)
        : request_(std::make_shared<Request>()), empty_lines_before_(empty_lines_before) {
        this->body_limit(body_limit);
        this->header_limit(
            static_cast<std::uint32_t>(header_size_limit - std::min(empty_lines_before, header_size_limit)));
    }

    RequestPtr& request() { return request_; }
    std::string_view target() const { return target_; }
    bool got_request_line() const { return got_request_line_; }
    bool after_empty_lines() const { return empty_lines_before_ > 0; }
    int version() const { return version_; }
    bool expects_continue() const { return has_token(request_->header("expect"), "100-continue"); }

    bool wants_websocket() const {
        return request_->method() == Method::get && has_token(request_->header("connection"), "upgrade") &&
               iequals(request_->header("upgrade"), "websocket");
    }

    // What the WebSocket handshake of Beast reads.
    http::request<http::empty_body> upgrade_request() const {
        http::request<http::empty_body> upgrade;
        upgrade.method(http::verb::get);
        upgrade.target(target_);
        upgrade.version(version_);
        for (const auto& [name, value] : request_->headers()) upgrade.insert(name, value);
        return upgrade;
    }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target_text, int version,
                         error_code&) override {
        request_->set_method_text(std::string(method));
        std::string_view target(target_text.data(), target_text.size());
        target_.assign(target);
        auto question = target.find('?');
        request_->set_path(std::string(target.substr(0, question)));
        if (question != std::string_view::npos) request_->set_query(std::string(target.substr(question + 1)));
        version_ = version;
        got_request_line_ = true;
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value, error_code&) override {
        if (name == http::field::cookie) add_cookies(std::string_view(value.data(), value.size()));
        request_->add_header(std::string(name_text), std::string(value));
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) body_.reserve(static_cast<std::size_t>(*length));
    }

    std::size_t on_body_impl(beast::string_view data, error_code&) override {
        body_.append(data.data(), data.size());
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
        body_.append(data.data(), data.size());
        return data.size();
    }

    // The body goes in last, once every header is there to say whether it
    // is JSON.
    void on_finish_impl(error_code&) override { request_->set_body(std::move(body_)); }

    void add_cookies(std::string_view list) {
        while (!list.empty()) {
            auto semicolon = list.find(';');
            std::string_view pair = list.substr(0, semicolon);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            auto equals = pair.find('=');
            if (equals != std::string_view::npos && equals > 0)
                request_->add_cookie(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
            if (semicolon == std::string_view::npos) break;
            list.remove_prefix(semicolon + 1);
        }
    }

    RequestPtr request_;
    std::size_t empty_lines_before_;
    std::string target_;
    std::string body_;
    int version_ = 11;
    bool got_request_line_ = false;
};

// --------------------------------------------------------------- callbacks

// The one answer of a request, however many copies of its callback there are
// and on whichever thread they run.
class Exchange {
    // The suspended session, whatever the type of its completion handler.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume(ResponsePtr response) = 0;
    };
    template <class Handler>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void resume(ResponsePtr response) override { std::move(handler)(std::move(response)); }
        Handler handler;
    };

public:

    explicit Exchange(asio::any_io_executor connection) : connection_(std::move(connection)) {}

    // The first answer wins; later ones are dropped.
    void answer(ResponsePtr response) {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (answered_) return;
            answered_ = true;
            if (!waiter_) {
                response_ = std::move(response);
                return;
            }
            waiter = std::move(waiter_);
        }
        resume(std::move(waiter), std::move(response));
    }

    // The answer given by nobody: every copy of the callback is gone.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            if (answered_) return;
        }
        answer(Response::make(500));
    }

    // The answer if it is already there.
    ResponsePtr ready() {
        std::lock_guard lock(mutex_);
        return std::move(response_);
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(ResponsePtr)>(
            [this](auto handler) {
                ResponsePtr response;
                {
                    std::lock_guard lock(mutex_);
                    if (!answered_) {
                        waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
                        return;
                    }
                    response = std::move(response_);
                }
                resume(std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)), std::move(response));
            },
            token);
    }

    std::atomic<std::size_t> holders{0};

private:
    // On the connection's own loop, never inline.
    void resume(std::unique_ptr<Waiter> waiter, ResponsePtr response) {
        asio::post(connection_, [waiter = std::move(waiter), response = std::move(response)]() mutable {
            waiter->resume(std::move(response));
        });
    }

    asio::any_io_executor connection_;
    std::mutex mutex_;
    bool answered_ = false;
    ResponsePtr response_;
    std::unique_ptr<Waiter> waiter_;
};

// One copy of a request's callback; the last copy to go answers an empty 500
// when nobody answered.
class Answer {
public:
    explicit Answer(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) { ++exchange_->holders; }
    Answer(const Answer& other) : exchange_(other.exchange_) {
        if (exchange_) ++exchange_->holders;
    }
    Answer(Answer&& other) noexcept = default;
    Answer& operator=(const Answer&) = delete;
    Answer& operator=(Answer&&) = delete;
    ~Answer() {
        if (exchange_ && --exchange_->holders == 0) exchange_->abandon();
    }

    void operator()(const ResponsePtr& response) const {
        exchange_->answer(response ? response : Response::make(500));
    }

private:
    std::shared_ptr<Exchange> exchange_;
};

// -------------------------------------------------------------- responses

// The Date header's text, made at most once a second per thread.
std::string_view http_date() {
    thread_local std::time_t made = 0;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != made) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        made = now;
    }
    return text;
}

// The status as written: a number HTTP cannot carry becomes 500.
int wire_status(const Response& response) {
    return response.status() >= 100 && response.status() <= 999 ? response.status() : 500;
}

// 1xx (a handler may answer 102 as its final status), 204 and 304 carry neither
// a body nor its length.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes the status line and the header of response into head.
void write_head(std::string& head, const Response& response, int version, bool keep_alive) {
    int status = wire_status(response);
    head.clear();
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head.append(std::to_string(status));
    head.push_back(' ');
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason != "<unknown-status>") head.append(reason);
    head.append("\r\n");
    if (!response.content_type().empty()) {
        head.append("Content-Type: ");
        head.append(response.content_type());
        head.append("\r\n");
    }
    for (const auto& [name, value] : response.headers()) {
        if (iequals(name, "content-length") || iequals(name, "connection")) continue;
        head.append(name);
        head.append(": ");
        head.append(value);
        head.append("\r\n");
    }
    if (status_has_body(status)) {
        head.append("Content-Length: ");
        head.append(std::to_string(response.body().size()));
        head.append("\r\n");
    }
    if (!keep_alive) {
        head.append("Connection: close\r\n");
    } else if (version == 10) {
        head.append("Connection: keep-alive\r\n");
    }
    head.append("Date: ");
    head.append(http_date());
    head.append("\r\n\r\n");
}

// ---------------------------------------------------------------- WebSocket

// What escapes a session's writer or ping loop is dropped: the read loop sees
// the connection end and reports the close.
void drop_escaped(std::exception_ptr) {}

// Resumes on the loop it was suspended on once carrier has run what it was given.
asio::awaitable<void> carried(const ServerSettings::Carrier& carrier) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&carrier](auto resume) {
            auto held = std::make_shared<decltype(resume)>(std::move(resume));
            carrier([held] { asio::post(std::move(*held)); });
        },
        asio::use_awaitable);
}

// One connection of a WebSocket controller. Its member joins as Beast agrees
// to the upgrade, before the 101 is written, so that it is sent every text
// from its 101 on; a refused upgrade never joins. The close step runs once
// for the open step, however the connection ends.
class WebSocketSession final : public WebSocketPeer<tcp::socket> {
public:
    WebSocketSession(tcp::socket socket, std::shared_ptr<WebSocketController> controller)
        : WebSocketPeer(drop_escaped, std::move(socket)), controller_(std::move(controller)) {}

    asio::awaitable<void> run(http::request<http::empty_body> upgrade, RequestPtr request,
                              const ServerSettings& settings, PeerBudget& budget) {
        const auto self = shared_from_this();  // alive until its close step has run
        auto& stream = this->stream();
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        if (settings.idle_timeout > 0) {
            // Pings at half the idle time keep a quiet but living peer.
            timeouts.idle_timeout =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.idle_timeout));
            timeouts.keep_alive_pings = true;
        }
        stream.set_option(timeouts);
        // Bounds what one message may hold, however many fragments carry it.
        stream.read_message_max(settings.websocket_message_limit);
        stream.text(true);
        limit_queue(settings.websocket_queue_limit);
        share_budget(budget);
        auto deliver = [this](std::string&& message, WebSocketMessageType type) {
            guarded([&] { controller_->on_message(shared_from_this(), std::move(message), type); });
        };
        deliver_control_frames(deliver);
        // Beast decorates its answer to the upgrade right before writing it.
        stream.set_option(websocket::stream_base::decorator([this, request](websocket::response_type& answer) {
            if (answer.result() == http::status::switching_protocols) join(request);
        }));
        const Membership membership(*this);
        co_await read_frames(answer_upgrade(std::move(upgrade), settings.carry_handshake), deliver);
    }

private:
    // Leaves, once it has joined, however the connection ends.
    class Membership {
    public:
        explicit Membership(WebSocketSession& session) : session_(session) {}
        ~Membership() {
            if (session_.joined_) guarded([&] { session_.controller_->on_close(session_.shared_from_this()); });
        }
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        WebSocketSession& session_;
    };

    void join(const RequestPtr& request) {
        opened();
        joined_ = true;
        guarded([&] { controller_->on_open(request, shared_from_this()); });
    }

    // True once the 101 is written.
    asio::awaitable<bool> answer_upgrade(http::request<http::empty_body> upgrade,
                                         const ServerSettings::Carrier& carrier) {
        auto [refused] = co_await stream().async_accept(upgrade, nothrow);
        if (refused) co_return false;
        if (carrier) co_await carried(carrier);
        co_return true;
    }

    template <class Call>
    static void guarded(Call&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            FW_LOG_ERROR << "Unhandled exception in WebSocket controller, what(): " << e.what();
        } catch (...) {
            FW_LOG_ERROR << "Unhandled exception in WebSocket controller";
        }
    }

    const std::shared_ptr<WebSocketController> controller_;
    bool joined_ = false;
};

// ---------------------------------------------------------------- sessions

// How long a connection closed after its last answer keeps reading what the
// client still sends, normally and while the server stops.
constexpr Clock::duration drain_time = std::chrono::seconds(2);
constexpr Clock::duration stopping_drain_time = std::chrono::milliseconds(250);

// A connection with its watchdog: the socket is closed when a read or a
// write makes no progress for the idle timeout, or when a request's header
// is not whole a timeout after its first byte. Moving the deadline costs
// nothing; the timer wakes at most once per timeout.
//
// A write's completion can lag far behind its bytes: the kernel's send buffer
// grows to megabytes, and a slow peer may take longer than the timeout to
// drain enough of it for the next one. So once the deadline has passed, the
// kernel is asked how long the bytes on their way to the peer have stood
// still, and the connection is cut only when that is the whole timeout; this
// also covers an answer's tail still on its way after the write, and the
// time since the peer took the last of it.
//
// While it writes a large answer, a connection holds the answer's bytes for
// its peer against the budget of all peers, which may cut it for room.
// A fresh answer is not cut for a second, so that answers begun together do
// not cut each other off: a newcomer is told to come back instead.
struct Connection final : PeerBudget::Holder, std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, Clock::duration idle_timeout)
        : Holder(std::chrono::seconds(1)),
          executor(s.get_executor()),
          socket(std::move(s)),
          timer(executor),
          timeout(idle_timeout) {}

    // Bytes moved: the peer has another timeout to move more. A header has
    // one timeout from its first byte, so that a byte now and then does not
    // hold the connection.
    void moved() {
        if (timeout <= Clock::duration::zero() || header == Header::arriving) return;
        if (header == Header::awaited) header = Header::arriving;
        deadline = Clock::now() + timeout;
    }

    // A request's header is read next; bytes already read for it arrive now.
    void await_header(bool begun) {
        header = Header::awaited;
        if (begun) moved();
    }

    // Asked only when the deadline has passed: how long nothing has moved
    // between the kernel and the peer, if the kernel tells.
    std::optional<Clock::duration> unmoved() {
        if (draining && stopping) return std::nullopt;  // a stop cuts a drain short
        if (header == Header::arriving) return std::nullopt;  // it came too slowly, whatever we send
        auto still = standstill(socket.native_handle());
        // A drain waits for the answer's tail, not for what the client
        // keeps sending.
        if (!still || (draining && !still->pending)) return std::nullopt;
        return still->since;
    }

    // On the connection's loop: a request being read is cut off, one being
    // answered is finished first, a WebSocket is closed, a drain is cut short.
    void stop() {
        stopping = true;
        error_code ignored;
        if (websocket) {
            if (websocket->connected()) {
                websocket->close();
            } else {
                websocket->stream().next_layer().close(ignored);
            }
        } else if (reading) {
            socket.close(ignored);
        } else if (draining) {
            deadline = std::min(deadline, Clock::now() + stopping_drain_time);
            timer.cancel();  // the watchdog takes the nearer deadline
        }
    }

    // With the budget's lock held: of all peers, this one has kept its answer
    // waiting longest, and the budget needs room. By the time the loop gets
    // to the cut, the kernel may have taken the answer's last bytes: then the
    // connection has gone on to its next exchange, which the cut must not end.
    std::function<void()> cut(PeerBudget::Wait chosen) override {
        return [self = shared_from_this(), chosen] {
            asio::post(self->executor, [self, chosen] {
                if (!self->still_waiting(chosen)) return;
                FW_LOG_WARN << "cutting off the answer whose client has kept bytes waiting longest: the bytes "
                               "that may wait for all clients together are held";
                error_code ignored;
                self->socket.close(ignored);
            });
        };
    }

    asio::any_io_executor executor;
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::duration timeout;  // zero: no watchdog but while draining, which sets its own
    Clock::time_point deadline;
    bool watchdog = false;  // the watchdog runs
    bool on_peer = false;  // a read or write is under way
    bool done = false;
    bool reading = false;   // waiting for a request, or reading one
    bool draining = false;  // closing: reading what the client still sends
    bool stopping = false;  // the server stops: no request after this one
    enum class Header { none, awaited, arriving };
    Header header = Header::none;  // while arriving, the deadline is the header's own
    std::shared_ptr<WebSocketSession> websocket;  // once upgraded
};

// The connection's socket as Beast and Asio read and write it: every transfer
// that moves bytes moves the deadline, so that the idle timeout counts time
// without progress, however long a whole body or answer takes.
class WatchedSocket {
    template <class Handler>
    struct Moved {
        Connection& connection;
        Handler handler;

        using executor_type = asio::associated_executor_t<Handler, tcp::socket::executor_type>;
        using allocator_type = asio::associated_allocator_t<Handler>;
        using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
        executor_type get_executor() const noexcept {
            return asio::get_associated_executor(handler, connection.socket.get_executor());
        }
        allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
        cancellation_slot_type get_cancellation_slot() const noexcept {
            return asio::get_associated_cancellation_slot(handler);
        }

        // A composed operation's next step stays a continuation.
        friend bool asio_handler_is_continuation(Moved* moved) {
            using asio::asio_handler_is_continuation;
            return asio_handler_is_continuation(std::addressof(moved->handler));
        }

        void operator()(const error_code& error, std::size_t size) {
            if (size > 0) connection.moved();
            std::move(handler)(error, size);
        }
    };

public:
    using executor_type = tcp::socket::executor_type;

    explicit WatchedSocket(Connection& connection) : connection_(connection) {}
    executor_type get_executor() { return connection_.socket.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& to) {
                connection_.socket.async_read_some(to, Moved<decltype(handler)>{connection_, std::move(handler)});
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                connection_.socket.async_write_some(from, Moved<decltype(handler)>{connection_, std::move(handler)});
            },
            token, buffers);
    }

private:
    Connection& connection_;
};

// The connections being served, so that a stop reaches every one of them.
class Live {
public:
    // False once the server stops: the connection is not served.
    bool enter(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        connections_.emplace(connection.get(), connection);
        return true;
    }

    void leave(const Connection* connection) {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex_);
            connections_.erase(connection);
            if (stopping_ && connections_.empty()) done = std::move(done_);
        }
        if (done) done();
    }

    // Tells every connection to stop on its own loop; done runs once none is
    // left (at once when there is none).
    void stop_all(std::function<void()> done) {
        std::vector<std::shared_ptr<Connection>> stopping;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const auto& [key, connection] : connections_) {
                if (auto alive = connection.lock()) stopping.push_back(std::move(alive));
            }
            if (connections_.empty()) {
                done_ = nullptr;
            } else {
                done_ = std::move(done);
                done = nullptr;
            }
        }
        for (auto& connection : stopping) {
            asio::post(connection->executor, [connection] { connection->stop(); });
        }
        if (done) done();
    }

    // Nothing is told any more.
    void forget() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        done_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    bool stopping_ = false;
    std::function<void()> done_;
};

// A connection's place among the live ones, for as long as it is served.
class Enrolment {
public:
    Enrolment(Live& live, const std::shared_ptr<Connection>& connection)
        : live_(live), connection_(connection.get()), admitted_(live.enter(connection)) {}
    ~Enrolment() {
        if (admitted_) live_.leave(connection_);
    }
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;
    bool admitted() const { return admitted_; }

private:
    Live& live_;
    const Connection* connection_;
    bool admitted_;
};

struct Shared {
    const Router& router;
    ServerSettings settings;
    Clock::duration idle_timeout;
    Live live;
    PeerBudget budget{settings.total_queue_limit, settings.carry_cut};
};

// Smaller answers mostly go straight into the kernel's send buffer.
constexpr std::size_t large_answer = 64 * 1024;

asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
    while (!connection->done) {
        connection->timer.expires_at(connection->deadline);
        co_await connection->timer.async_wait(nothrow);
        if (connection->done) break;
        auto now = Clock::now();
        if (now < connection->deadline) continue;
        if (connection->on_peer) {
            auto unmoved = connection->unmoved();
            if (!unmoved || *unmoved >= connection->timeout) {
                error_code ignored;
                connection->socket.close(ignored);
                break;
            }
            connection->deadline = now + connection->timeout - *unmoved;  // the peer still takes the bytes
            continue;
        }
        connection->deadline = now + connection->timeout;  // the handler is still at work
    }
}

void start_watch(const std::shared_ptr<Connection>& connection) {
    connection->watchdog = true;
    asio::co_spawn(connection->executor, watch(connection), asio::detached);
}

// The one place where a request becomes a response.
asio::awaitable<ResponsePtr> respond(const Router& router, const RequestPtr& request) {
    int status = 0;
    const Handler* handler = router.find(request->path(), request->method(), status);
    if (handler == nullptr) co_return Response::make(status);

    auto exchange = std::make_shared<Exchange>(co_await asio::this_coro::executor);
    {
        Callback callback = Answer(exchange);
        try {
            (*handler)(request, std::move(callback));
        } catch (...) {
            std::string where = request->path();
            if (!request->query().empty()) where += "?" + request->query();
            FW_LOG_ERROR << "Unhandled exception in " << where << ", what(): " << describe(std::current_exception());
            auto failure = Response::make(500);
            failure->tell_in_log(log::last_record_here());
            exchange->answer(std::move(failure));
        }
    }  // a callback the handler did not keep answers here
    if (auto response = exchange->ready()) co_return response;
    co_return co_await exchange->async_wait(asio::use_awaitable);
}

bool is_bad_request(const error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

// The refusal of a request that cannot be read; the connection closes after it.
std::string_view refusal(const error_code& error, const RequestParser& parser, const beast::flat_buffer& buffer) {
    if (error == http::error::body_limit)
        return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (error == http::error::header_limit) {
        // The request line ends within what was read, or empty lines before
        // it took the room: the header as a whole is too long.
        std::string_view read(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (parser.got_request_line() || parser.after_empty_lines() || read.find("\r\n") != std::string_view::npos)
            return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (is_bad_request(error)) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return {};
}

// Whether Beast refused a request for an empty line before its request line:
// it parses a request line from its first byte, so an empty line comes back
// as a malformed method, its bytes left in the buffer.
bool refused_for_empty_line(const error_code& error, const RequestParser& parser, const beast::flat_buffer& buffer) {
    return is_bad_request(error) && !parser.got_request_line() && buffer.size() > 0 &&
           *static_cast<const char*>(buffer.data().data()) == '\r';
}

// Reads the header of a request again once the empty lines before its
// request line are skipped, as some clients send one after a body. They
// count against the header's size and its time, so that a stream of them is
// cut like a header that never ends.
asio::awaitable<error_code> read_header_past_empty_lines(WatchedSocket& socket, beast::flat_buffer& buffer,
                                                         std::optional<RequestParser>& parser, error_code error,
                                                         std::size_t body_limit) {
    for (std::size_t skipped = 0;;) {
        std::string_view read(static_cast<const char*>(buffer.data().data()), buffer.size());
        std::size_t empty = 0;
        while (read.substr(empty, 2) == "\r\n") empty += 2;
        const bool line_end_to_come = read.substr(empty) == "\r";
        buffer.consume(empty);
        skipped += empty;
        if (skipped >= RequestParser::header_size_limit) {
            parser.emplace(body_limit, skipped);  // tells the refusal why
            co_return http::error::header_limit;
        }
        if (line_end_to_come) {
            std::size_t size = 0;
            std::tie(error, size) = co_await socket.async_read_some(buffer.prepare(512), nothrow);
            if (error) co_return error == asio::error::eof ? error_code(http::error::partial_message) : error;
            buffer.commit(size);
            continue;
        }
        if (empty == 0) co_return error;  // a CR that ends no line
        parser.emplace(body_limit, skipped);
        std::tie(error, std::ignore) = co_await http::async_read_header(socket, buffer, *parser, nothrow);
        if (!refused_for_empty_line(error, *parser, buffer)) co_return error;
    }
}

// The answer for which there is no room just now: one of bytes does not fit
// in the budget.
ResponsePtr unavailable(std::size_t bytes, const PeerBudget& budget) {
    FW_LOG_WARN << "answering 503: an answer of " << bytes << " bytes does not fit in the " << budget.limit()
                << " bytes that may wait for all clients together";
    auto response = Response::make(503);
    response->add_header("Retry-After", "1");
    return response;
}

asio::awaitable<void> write_text(Connection& connection, std::string_view text) {
    connection.on_peer = true;
    co_await asio::async_write(connection.socket, asio::buffer(text), nothrow);
    connection.on_peer = false;
}

// The end of a connection whose last answer was written: the sending side is
// closed first, and what the client still sends (a pipelined request, a body
// not read) is read and dropped until it closes too or a short time passes,
// for a close with unread bytes would reset the connection and the client
// could lose the answer before reading it.
asio::awaitable<void> drain(std::shared_ptr<Connection> connection) {
    error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    Clock::duration limit = connection->stopping ? stopping_drain_time : drain_time;
    if (connection->timeout > Clock::duration::zero()) limit = std::min(limit, connection->timeout);
    connection->reading = false;
    connection->draining = true;
    connection->on_peer = true;
    connection->timeout = limit;  // also how long the answer's tail may stand still
    connection->deadline = Clock::now() + limit;
    if (connection->watchdog) {
        connection->timer.cancel();  // the watchdog takes the nearer deadline
    } else {
        start_watch(connection);
    }
    std::array<char, 16384> scratch;
    for (;;) {
        auto [error, size] = co_await connection->socket.async_read_some(asio::buffer(scratch), nothrow);
        if (error) break;
    }
}

asio::awaitable<void> serve(tcp::socket socket, Shared& shared) {
    auto connection = std::make_shared<Connection>(std::move(socket), shared.idle_timeout);
    Enrolment enrolment(shared.live, connection);
    auto& stream = connection->socket;
    if (!enrolment.admitted()) {
        error_code ignored;
        stream.close(ignored);
        co_return;
    }
    if (connection->timeout > Clock::duration::zero()) {
        connection->deadline = Clock::now() + connection->timeout;
        start_watch(connection);
    }
    auto arm = [&] {
        connection->on_peer = true;
        connection->moved();
    };
    WatchedSocket watched(*connection);
    beast::flat_buffer buffer;
    std::string head;
    bool answered = false;  // the connection ends after an answer the client should read

    while (!connection->stopping) {
        answered = false;
        std::optional<RequestParser> parsing(std::in_place, shared.settings.body_limit);
        connection->reading = true;
        arm();
        connection->await_header(buffer.size() > 0);
        auto [error, size] = co_await http::async_read_header(watched, buffer, *parsing, nothrow);
        if (refused_for_empty_line(error, *parsing, buffer))
            error = co_await read_header_past_empty_lines(watched, buffer, parsing, error, shared.settings.body_limit);
        connection->header = Connection::Header::none;
        RequestParser& parser = *parsing;
        if (!error && !connection->stopping) {
            if (auto websocket = shared.router.websocket(parser.request()->path());
                websocket && parser.wants_websocket()) {
                // The socket leaves the watchdog for the WebSocket's own timeouts.
                connection->done = true;
                connection->timer.cancel();
                connection->reading = false;
                connection->websocket = std::make_shared<WebSocketSession>(std::move(connection->socket), *websocket);
                co_await connection->websocket->run(parser.upgrade_request(), parser.request(), shared.settings,
                                                    shared.budget);
                co_return;
            }
            if (!parser.is_done()) {
                if (parser.expects_continue())
                    co_await write_text(*connection, "HTTP/1.1 100 Continue\r\n\r\n");
                arm();
                std::tie(error, size) = co_await http::async_read(watched, buffer, parser, nothrow);
            }
        }
        connection->on_peer = false;
        if (error) {
            if (auto text = refusal(error, parser, buffer); !text.empty() && !connection->stopping) {
                co_await write_text(*connection, text);
                answered = true;
            }
            break;
        }
        connection->reading = false;
        // Read while the server stops: never started, so never answered.
        if (connection->stopping) break;

        bool keep_alive = parser.keep_alive();
        int version = parser.version();
        const RequestPtr& request = parser.request();
        bool head_only = request->method() == Method::head;
        ResponsePtr response = co_await respond(shared.router, request);
        // What the log tells of the answer is there before the client has it.
        if (response->told_in_log() != 0) log::write_through(response->told_in_log());
        // A 1xx given as the final answer tells an ordinary client that more
        // follows; closing the connection after it releases that client.
        if (wire_status(*response) < 200 || connection->stopping) keep_alive = false;

        const bool with_body = !head_only && status_has_body(wire_status(*response));
        PeerBudget::Holding held(shared.budget, *connection);
        if (with_body && response->body().size() >= large_answer) {
            // Counted by the room its body holds, which its peer frees.
            const std::size_t room = response->body().capacity();
            if (!held.take(room)) response = unavailable(room, shared.budget);
        }
        write_head(head, *response, version, keep_alive);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        if (with_body) buffers[1] = asio::buffer(response->body());
        arm();
        auto [written, count] = co_await asio::async_write(watched, buffers, nothrow);
        connection->on_peer = false;
        held.let_go();
        if (written) break;
        answered = true;
        if (!keep_alive) break;
    }

    if (answered && stream.is_open()) co_await drain(connection);
    error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.close(ignored);
    connection->done = true;
    connection->timer.cancel();
    freed_memory(buffer.capacity() + head.capacity());
}

}  // namespace

// ------------------------------------------------------------------ router

void Router::add(const std::string& path, Method method, Handler handler) {
    auto& routes = entries_[path].routes;
    for (auto& route : routes) {
        if (route.first == method) {
            route.second = std::move(handler);
            return;
        }
    }
    routes.emplace_back(method, std::move(handler));
}

void Router::add_any_method(const std::string& path, Handler handler) {
    entries_[path].any_method = std::move(handler);
}

void Router::add_websocket(const std::string& path, std::shared_ptr<WebSocketController> controller) {
    entries_[path].websocket = std::move(controller);
}

const Handler* Router::find(const std::string& path, Method method, int& status) const {
    auto found = entries_.find(path);
    if (found == entries_.end() || (found->second.routes.empty() && !found->second.any_method)) {
        status = 404;
        return nullptr;
    }
    for (const auto& route : found->second.routes) {
        if (route.first == method) return &route.second;
    }
    if (found->second.any_method) return &found->second.any_method;
    status = 405;
    return nullptr;
}

const std::shared_ptr<WebSocketController>* Router::websocket(const std::string& path) const {
    auto found = entries_.find(path);
    if (found == entries_.end() || !found->second.websocket) return nullptr;
    return &found->second.websocket;
}

// ------------------------------------------------------------------ server

namespace {

// What a stop runs once, when the last connection ends or the grace runs out,
// whichever comes first.
class Finish {
public:
    explicit Finish(std::function<void()> done) : done_(std::move(done)) {}
    // True when this call ran it.
    bool run() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(done_);
            done_ = nullptr;
        }
        if (!done) return false;
        done();
        return true;
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        done_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::function<void()> done_;
};

}  // namespace

// An I/O loop as the database sees it: writes this loop's connections made
// go on here once committed.
class LoopHome final : public db::Home {
public:
    explicit LoopHome(asio::io_context& loop) : loop_(loop) {}

    bool queue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        asio::post(loop_, std::move(job));
        return true;
    }
    // Its thread has left the loop.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    asio::io_context& loop_;
    std::mutex mutex_;
    bool open_ = true;
};

std::size_t io_thread_count(std::size_t threads) {
    if (threads == 0) threads = std::thread::hardware_concurrency();
    return std::max<std::size_t>(threads, 1);
}

struct Server::Impl {
    Impl(const Router& router, ServerSettings settings)
        : shared{router, settings,
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.idle_timeout))} {
        const std::size_t count = io_thread_count(settings.threads);
        for (std::size_t i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<asio::io_context>(1));
            homes.push_back(std::make_shared<LoopHome>(*loops.back()));
        }
    }

    asio::awaitable<void> accept(tcp::acceptor& acceptor) {
        for (;;) {
            asio::io_context& loop = *loops[next_loop];
            next_loop = (next_loop + 1) % loops.size();
            auto [error, socket] = co_await acceptor.async_accept(loop, nothrow);
            if (error) {
                if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                FW_LOG_WARN << "accept failed: " << error.message();
                // Out of descriptors, most likely: let some connections end.
                asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(loop, serve(std::move(socket), shared), [](std::exception_ptr escaped) {
                if (escaped) FW_LOG_ERROR << "connection ended by an exception: " << describe(escaped);
            });
        }
    }

    static void run_loop(asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (...) {
                FW_LOG_ERROR << "Unhandled exception in an I/O loop: " << describe(std::current_exception());
            }
        }
    }

    // Declared before the loops: a connection abandoned in a loop leaves it
    // when the loop goes.
    Shared shared;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // One per loop; a statement under way keeps its own, closed once its
    // loop has ended.
    std::vector<std::shared_ptr<LoopHome>> homes;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<unsigned short> ports;
    mutable std::mutex ports_mutex;
    std::size_t next_loop = 0;
    bool started = false;
    std::shared_ptr<Finish> finishing;
    std::unique_ptr<asio::steady_timer> grace;  // goes before the loops
};

Server::Server(const Router& router, ServerSettings settings)
    : impl_(std::make_unique<Impl>(router, settings)) {}

Server::~Server() { stop(); }

void Server::listen(const std::string& address, unsigned short port) {
    auto fail = [&](const std::string& reason) {
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
    };
    error_code error;
    auto ip = asio::ip::make_address(address, error);
    if (error) fail(error.message());
    tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_unique<tcp::acceptor>(*impl_->loops.front());
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) fail(error.message());
    {
        std::lock_guard lock(impl_->ports_mutex);
        impl_->ports.push_back(acceptor->local_endpoint().port());
    }
    impl_->acceptors.push_back(std::move(acceptor));
}

std::vector<unsigned short> Server::ports() const {
    std::lock_guard lock(impl_->ports_mutex);
    return impl_->ports;
}

void Server::start() {
    auto& impl = *impl_;
    if (impl.started) return;
    impl.started = true;
    for (auto& acceptor : impl.acceptors) {
        asio::co_spawn(*impl.loops.front(), impl.accept(*acceptor), [](std::exception_ptr escaped) {
            if (escaped) FW_LOG_ERROR << "a listener stopped: " << describe(escaped);
        });
    }
    for (std::size_t i = 0; i < impl.loops.size(); ++i) {
        impl.guards.push_back(asio::make_work_guard(*impl.loops[i]));
        impl.threads.emplace_back([&loop = *impl.loops[i], home = impl.homes[i]] {
            db::set_home(home);
            Impl::run_loop(loop);
            home->close();
            db::set_home(nullptr);
        });
    }
}

void Server::shutdown(std::chrono::steady_clock::duration grace, std::function<void()> done) {
    auto& impl = *impl_;
    if (impl.finishing) return;
    auto finish = std::make_shared<Finish>(std::move(done));
    impl.finishing = finish;
    if (impl.threads.empty()) {
        impl.shared.live.forget();
        finish->run();
        return;
    }
    asio::io_context& first = *impl.loops.front();
    asio::post(first, [&impl] {
        error_code ignored;
        for (auto& acceptor : impl.acceptors) acceptor->close(ignored);
    });
    impl.grace = std::make_unique<asio::steady_timer>(first, grace);
    impl.grace->async_wait([finish](const error_code& error) {
        if (!error && finish->run()) FW_LOG_WARN << "stopping: the answers still under way are cut off";
    });
    impl.shared.live.stop_all([finish] { finish->run(); });
}

void Server::stop() {
    auto& impl = *impl_;
    impl.shared.live.forget();
    if (impl.finishing) impl.finishing->cancel();
    for (auto& loop : impl.loops) loop->stop();
    for (auto& thread : impl.threads) {
        if (thread.joinable()) thread.join();
    }
    impl.threads.clear();
    impl.guards.clear();
    error_code ignored;
    for (auto& acceptor : impl.acceptors) acceptor->close(ignored);
}

}  // namespace framework::detail
