// Inside the layer only (included by its .cc files, never by a public
// header): one open WebSocket, the server's or the client's. It owns the
// outgoing queue and its writer, the close, the ping loop and the read loop;
// the two sides add only how the connection opens and where frames go.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/websocket.h"

namespace framework::detail {

// NextLayer is what the WebSocket stream runs over: the accepted socket on
// the server, a stream with its own timeouts on the client.
template <class NextLayer>
class WebSocketPeer : public WebSocketConnection, public std::enable_shared_from_this<WebSocketPeer<NextLayer>> {
public:
    using Stream = boost::beast::websocket::stream<NextLayer>;
    // Takes what escapes the peer's own coroutines.
    using Escaped = void (*)(std::exception_ptr);

    void send(std::string text) override {
        if (!open_) return;
        boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
            self->enqueue(Outgoing{std::move(text), false});
        });
    }

    void close() override {
        if (!open_) return;
        boost::asio::post(stream_.get_executor(),
                          [self = this->shared_from_this()] { self->enqueue(Outgoing{{}, true}); });
    }

    bool connected() const override { return open_; }

    void set_ping(std::string text, std::chrono::duration<double> interval) override {
        // A control frame carries at most 125 bytes.
        constexpr auto capacity = boost::beast::websocket::ping_data::static_capacity;
        if (text.size() > capacity) text.resize(capacity);
        boost::asio::post(stream_.get_executor(),
                          [self = this->shared_from_this(), text = std::move(text), interval]() mutable {
                              if (!self->open_) return;
                              self->ping_text_ = std::move(text);
                              self->ping_interval_ = interval;
                              if (self->pinging_) {
                                  self->ping_timer_.cancel();  // the loop takes the new settings
                                  return;
                              }
                              self->pinging_ = true;
                              boost::asio::co_spawn(self->stream_.get_executor(), ping_loop(self), self->escaped_);
                          });
    }

    Stream& stream() { return stream_; }
    // Once the handshake is done: from here frames may be queued.
    void opened() { open_ = true; }

protected:
    static constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

    template <class... NextLayerArgs>
    explicit WebSocketPeer(Escaped escaped, NextLayerArgs&&... next_layer)
        : stream_(std::forward<NextLayerArgs>(next_layer)...), ping_timer_(stream_.get_executor()), escaped_(escaped) {}

    // Ping, pong and close frames go to deliver as they arrive; Beast has
    // answered a ping with its pong by then.
    template <class Deliver>
    void deliver_control_frames(Deliver deliver) {
        namespace websocket = boost::beast::websocket;
        stream_.control_callback([deliver = std::move(deliver)](websocket::frame_type kind, std::string_view payload) {
            auto type = kind == websocket::frame_type::ping   ? WebSocketMessageType::ping
                        : kind == websocket::frame_type::pong ? WebSocketMessageType::pong
                                                              : WebSocketMessageType::close;
            deliver(std::string(payload), type);
        });
    }

    // Hands every text or binary message to deliver until the connection
    // ends, then leaves nothing queued, pinging or listening for control frames.
    template <class Deliver>
    boost::asio::awaitable<void> read_frames(Deliver deliver) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            auto [error, size] = co_await stream_.async_read(buffer, nothrow);
            if (error) break;
            auto type = stream_.got_text() ? WebSocketMessageType::text : WebSocketMessageType::binary;
            std::string message = boost::beast::buffers_to_string(buffer.data());
            buffer.consume(size);
            deliver(std::move(message), type);
        }
        open_ = false;
        outgoing_.clear();
        ping_timer_.cancel();
        stream_.control_callback();
    }

private:
    struct Outgoing {
        std::string text;
        bool close;
    };

    // On the connection's loop.
    void enqueue(Outgoing item) {
        if (!open_ || closing_) return;
        outgoing_.push_back(std::move(item));
        if (writing_) return;
        writing_ = true;
        boost::asio::co_spawn(stream_.get_executor(), write_queued(this->shared_from_this()), escaped_);
    }

    // Frames leave in the order they were queued; a close goes after them.
    static boost::asio::awaitable<void> write_queued(std::shared_ptr<WebSocketPeer> self) {
        while (self->open_ && !self->outgoing_.empty()) {
            Outgoing item = std::move(self->outgoing_.front());
            self->outgoing_.pop_front();
            if (item.close) {
                self->closing_ = true;
                co_await self->stream_.async_close(boost::beast::websocket::close_code::normal, nothrow);
                break;
            }
            auto [error, size] = co_await self->stream_.async_write(boost::asio::buffer(item.text), nothrow);
            if (error) break;
        }
        self->outgoing_.clear();
        self->writing_ = false;
    }

    // One loop per connection, so that one ping at most is under way.
    static boost::asio::awaitable<void> ping_loop(std::shared_ptr<WebSocketPeer> self) {
        while (self->open_) {
            if (self->ping_interval_.count() > 0) {
                self->ping_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    self->ping_interval_));
            } else {
                self->ping_timer_.expires_at(std::chrono::steady_clock::time_point::max());
            }
            auto [error] = co_await self->ping_timer_.async_wait(nothrow);
            if (!self->open_ || self->closing_) break;
            if (error) continue;  // new settings
            co_await self->stream_.async_ping(boost::beast::websocket::ping_data(self->ping_text_), nothrow);
        }
    }

    Stream stream_;
    boost::asio::steady_timer ping_timer_;
    Escaped escaped_;
    std::atomic<bool> open_{false};
    bool closing_ = false;
    bool writing_ = false;
    bool pinging_ = false;
    std::string ping_text_;
    std::chrono::duration<double> ping_interval_{0};
    std::deque<Outgoing> outgoing_;
};

}  // namespace framework::detail
