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
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/log.h"
#include "framework/peer_budget.h"
#include "framework/websocket.h"

namespace framework::detail {

// NextLayer is what the WebSocket stream runs over: the accepted socket on
// the server, a stream with its own timeouts on the client.
template <class NextLayer>
class WebSocketPeer : public WebSocketConnection,
                      public std::enable_shared_from_this<WebSocketPeer<NextLayer>>,
                      private PeerBudget::Holder {
public:
    using Stream = boost::beast::websocket::stream<NextLayer>;
    // Takes what escapes the peer's own coroutines.
    using Escaped = void (*)(std::exception_ptr);

    // Texts posted and not yet written count against the queue's bound from
    // here, so that a sender faster than the connection's loop is held too.
    // They count against the budget of all peers too, where there is one: a
    // queue may be cut for room however young its oldest text, which is as
    // far behind as its peer is.
    void send(std::string text) override {
        if (!open_ || overflowed_) return;
        const std::size_t size = text.size();
        if (!count_queued(size)) {
            fall_behind(Behind::own_queue);
            return;
        }
        // Its own queue is counted first: a text the budget refuses closes
        // this peer, so its bytes counted there for an instant refuse no
        // text that would have gone out.
        bool taken = false;
        try {
            taken = budget_ == nullptr || budget_->take(*this, size);
            if (taken) {
                boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), text = std::move(text),
                                                           queued = std::chrono::steady_clock::now()]() mutable {
                    self->enqueue(Outgoing{std::move(text), false, queued});
                });
            }
        } catch (...) {
            // Out of memory: nothing stays counted for a text that never reached the loop.
            queued_bytes_ -= size;
            if (taken && budget_ != nullptr) budget_->give_back(*this, size);
            throw;
        }
        if (!taken) {
            queued_bytes_ -= size;
            fall_behind(Behind::budget);
        }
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
    // Before opened(): the bytes that may wait to be sent before the
    // connection is closed as one that does not keep up.
    void limit_queue(std::size_t bytes) { queue_limit_ = bytes; }
    // Before reading: the budget that the queues of all peers share.
    void share_budget(PeerBudget& budget) { budget_ = &budget; }
    // From here texts may be sent to the peer; until its handshake is done,
    // they wait in its queue.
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

    // Lists the peer in the budget it shares and awaits handshake, which
    // tells whether the connection opened; texts sent to the peer meanwhile
    // wait. Then writes what waits, and hands every text or binary message
    // to deliver until the connection ends. However it ends, an exception
    // included, the connection is closed, nothing is pinging or listening
    // for control frames, and the peer takes no more texts and leaves
    // nothing queued, counted or listed.
    template <class Deliver>
    boost::asio::awaitable<void> read_frames(boost::asio::awaitable<bool> handshake, Deliver deliver) {
        const Reading reading(*this);
        if (!co_await std::move(handshake)) co_return;
        handshaken_ = true;
        if (!outgoing_.empty()) write_soon();
        boost::beast::flat_buffer buffer;
        for (;;) {
            auto [error, size] = co_await stream_.async_read(buffer, nothrow);
            if (error) break;
            auto type = stream_.got_text() ? WebSocketMessageType::text : WebSocketMessageType::binary;
            std::string message = boost::beast::buffers_to_string(buffer.data());
            buffer.consume(size);
            deliver(std::move(message), type);
        }
    }

private:
    struct Outgoing {
        std::string text;
        bool close;
        std::chrono::steady_clock::time_point queued;
    };

    // Why a peer is closed for not keeping up.
    enum class Behind { own_queue, budget, oldest };

    // The peer is listed in its budget from before it opens until its
    // reading ends, and leaves it however reading ends, so that the budget
    // never sees a peer that is gone. The connection is closed then too: a
    // write stuck on a peer that no longer reads ends with it.
    class Reading {
    public:
        explicit Reading(WebSocketPeer& peer) : peer_(peer) {
            if (peer_.budget_ != nullptr) peer_.budget_->enlist(peer_);
        }
        ~Reading() {
            peer_.open_ = false;
            peer_.ping_timer_.cancel();
            peer_.stream_.control_callback();
            peer_.close_socket();
            peer_.drop_queued();  // given back while listed, so that they never count without a holder
            if (peer_.budget_ != nullptr) peer_.budget_->leave(peer_);
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        WebSocketPeer& peer_;
    };

    // On the connection's loop. Nothing but the handshake's answer is
    // written before the handshake is done: until then frames wait.
    void enqueue(Outgoing item) {
        if (!open_ || closing_) {
            let_go(item.text.size());
            return;
        }
        if (outgoing_.empty() && !writing_) waiting_since(item.queued);
        outgoing_.push_back(std::move(item));
        if (!writing_ && handshaken_) write_soon();
    }

    void write_soon() {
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
            self->in_write_ = item.text.size();
            auto [error, size] = co_await self->stream_.async_write(boost::asio::buffer(item.text), nothrow);
            self->let_go(std::exchange(self->in_write_, 0));
            self->waiting_since(self->outgoing_.empty() ? std::chrono::steady_clock::time_point()
                                                        : self->outgoing_.front().queued);
            if (error) break;
        }
        self->drop_queued();
        self->writing_ = false;
    }

    // Counts size bytes as queued where they fit, as one step: a text that
    // fits is never refused for one beside it that does not.
    bool count_queued(std::size_t size) {
        std::size_t queued = queued_bytes_.load();
        do {
            if (size > queue_limit_ || queued > queue_limit_ - size) return false;
        } while (!queued_bytes_.compare_exchange_weak(queued, queued + size));
        return true;
    }

    // Every text queued leaves through here once, written or not.
    void let_go(std::size_t bytes) {
        if (bytes == 0) return;
        queued_bytes_ -= bytes;
        if (budget_ != nullptr) budget_->give_back(*this, bytes);
    }

    // What waits, and the text of a write under way, which ends soon since
    // its connection is closed whenever this is called during a write.
    void drop_queued() {
        for (const auto& item : outgoing_) let_go(item.text.size());
        outgoing_.clear();
        let_go(std::exchange(in_write_, 0));
        waiting_since({});
    }

    void close_socket() {
        boost::system::error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(stream_);
        if constexpr (requires { socket.socket(); }) {
            socket.socket().close(ignored);
        } else {
            socket.close(ignored);
        }
    }

    // On any thread: the peer is closed, once, for not keeping up.
    void fall_behind(Behind why) {
        if (!overflowed_.exchange(true))
            boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), why] { self->overflow(why); });
    }

    // With the budget's lock held: of all peers, this one has kept bytes
    // waiting longest, and the budget needs room. By the time the loop gets
    // to the cut, its peer may have taken all that waited: then it keeps up
    // after all and stays.
    std::function<void()> cut(PeerBudget::Wait chosen) override {
        return [self = this->shared_from_this(), chosen] {
            boost::asio::post(self->stream_.get_executor(), [self, chosen] {
                if (self->still_waiting(chosen) && !self->overflowed_.exchange(true)) self->overflow(Behind::oldest);
            });
        };
    }

    // On the connection's loop: the peer takes its frames slower than they
    // come. What waits is dropped; a close frame goes out only when no write
    // is under way, since a peer that does not read would hold it back too,
    // and once the handshake is done.
    void overflow(Behind why) {
        if (!open_ || closing_) return;
        if (why == Behind::own_queue) {
            FW_LOG_WARN << "closing a WebSocket whose peer does not keep up: over " << queue_limit_
                        << " bytes wait to be sent";
        } else if (why == Behind::budget) {
            FW_LOG_WARN << "closing a WebSocket: its next text does not fit in the " << budget_->limit()
                        << " bytes that may wait for all peers together";
        } else {
            FW_LOG_WARN << "closing the WebSocket whose peer has kept bytes waiting longest: the "
                        << budget_->limit() << " bytes that may wait for all peers together are held";
        }
        closing_ = true;
        if (writing_ || !handshaken_) {
            close_socket();
            drop_queued();
            return;
        }
        drop_queued();
        boost::asio::co_spawn(stream_.get_executor(), close_at_once(this->shared_from_this()), escaped_);
    }

    static boost::asio::awaitable<void> close_at_once(std::shared_ptr<WebSocketPeer> self) {
        co_await self->stream_.async_close(boost::beast::websocket::close_code::policy_error, nothrow);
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
            if (error || !self->handshaken_) continue;  // new settings, or no ping before the handshake is done
            co_await self->stream_.async_ping(boost::beast::websocket::ping_data(self->ping_text_), nothrow);
        }
    }

    Stream stream_;
    boost::asio::steady_timer ping_timer_;
    Escaped escaped_;
    std::atomic<bool> open_{false};
    bool handshaken_ = false;
    bool closing_ = false;
    bool writing_ = false;
    std::size_t in_write_ = 0;  // the bytes of the text being written
    bool pinging_ = false;
    std::string ping_text_;
    std::chrono::duration<double> ping_interval_{0};
    std::deque<Outgoing> outgoing_;
    std::size_t queue_limit_ = 4 << 20;
    PeerBudget* budget_ = nullptr;
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<bool> overflowed_{false};
};

}  // namespace framework::detail
