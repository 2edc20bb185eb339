// The life of a WebSocket member of a topic: it is in its topic before its
// 101 leaves, so that it gets every text sent from then on; however its
// connection ends, the connection is closed, its close step runs once for
// its open step, and nothing it held stays counted in the budget of all
// peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/pubsub.h"
#include "framework/server.h"
#include "framework/websocket.h"
#include "support/support.h"
#include "support/tuned_socket.h"
#include "text_response.h"
#include "tuned_member.h"

namespace {

using framework::Callback;
using framework::Method;
using framework::RequestPtr;
using framework::WebSocketConnectionPtr;
using framework::WebSocketMessageType;
using test_app::join;
using test_app::next_frame;
using test_app::text_response;
using namespace std::chrono_literals;

constexpr std::size_t budget = 1 << 20;
// An answer that fits in the budget only while little else is held.
constexpr std::size_t big_size = 900000;

// A JSON text of size bytes.
std::string json_text(std::size_t size) { return "\"" + std::string(size - 2, 'j') + "\""; }

// A relay as the service has one: a text goes to every member of its
// sender's topic, the sender included. It counts its open and close steps.
class Topics : public framework::WebSocketController {
public:
    void on_open(const RequestPtr& request, const WebSocketConnectionPtr& connection) override {
        auto member = std::make_shared<Member>();
        if (auto found = request->parameters().find("topic"); found != request->parameters().end())
            member->topic = found->second;
        member->id = topics_.subscribe(member->topic, [connection](const std::string&, const std::string& text) {
            connection->send(text);
        });
        connection->set_context(member);
        ++opened;
    }
    void on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                    WebSocketMessageType type) override {
        if (type == WebSocketMessageType::text) topics_.publish(connection->context<Member>()->topic, message);
    }
    void on_close(const WebSocketConnectionPtr& connection) override {
        const auto member = connection->context<Member>();
        topics_.unsubscribe(member->topic, member->id);
        ++closed;
    }

    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

private:
    struct Member {
        std::string topic;
        framework::PubSub<std::string>::SubscriberId id = 0;
    };
    framework::PubSub<std::string> topics_;
};

// A server with the relay on /topic and a budget of 1 MiB for all peers;
// /big answers big_size bytes. The handshakes a test holds wait in a list
// until it lets them go on.
class MemberLife : public ::testing::Test {
protected:
    MemberLife() {
        router_.add("/big", Method::get, [](const RequestPtr&, Callback&& callback) {
            callback(text_response(std::string(big_size, 'b')));
        });
        router_.add_websocket("/topic", relay_);
        server_ = std::make_unique<framework::detail::Server>(
            router_, framework::detail::ServerSettings{
                         .threads = 2,
                         .idle_timeout = 30,
                         .total_queue_limit = budget,
                         .carry_handshake = [this](std::function<void()> go_on) {
                             std::unique_lock lock(mutex_);
                             if (holding_) return held_.push_back(std::move(go_on));
                             lock.unlock();
                             go_on();
                         }});
        server_->listen("127.0.0.1", 0);
        port_ = server_->ports().front();
        server_->start();
    }
    ~MemberLife() override {
        server_->stop();
        held_.clear();  // their connections go while the stopped loops still exist
    }

    // Opens member on topic t with its handshake held: it has its 101, and
    // the server's handshake is not done until let_handshakes_go_on().
    void join_held(support::TunedSocket& member, std::string& pending) {
        {
            std::lock_guard lock(mutex_);
            holding_ = true;
        }
        ASSERT_NO_FATAL_FAILURE(join(member, "/topic?topic=t", pending));
        ASSERT_TRUE(support::eventually([&] {
            std::lock_guard lock(mutex_);
            return held_.size() == 1;
        }));
    }
    void let_handshakes_go_on() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            holding_ = false;
        }
        for (auto& go_on : held) go_on();
    }

    // The client has its 101 before the server's handshake is done: its own
    // text comes back only after.
    static void wait_for_handshake(support::WebSocketClient& client) {
        client.send_text("{}");
        ASSERT_EQ(client.receive(), "{}");
    }

    // Whether a big answer fits in what the budget has left now.
    bool big_answer_fits() { return support::http(port_, "GET", "/big").status == 200; }
    // Every member that opened has closed, and the budget holds nothing of theirs.
    bool all_let_go() { return relay_->closed == relay_->opened && big_answer_fits(); }

    unsigned short port() const { return port_; }

    const std::shared_ptr<Topics> relay_ = std::make_shared<Topics>();

private:
    std::mutex mutex_;
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
    framework::detail::Router router_;
    std::unique_ptr<framework::detail::Server> server_;
    unsigned short port_ = 0;
};

// A member has its 101, and its handshake is not yet done on the server's
// loop, when another member sends two texts to their topic: it gets both,
// right after its 101 and in order.
TEST_F(MemberLife, GetsEveryTextOfItsTopicFromIts101On) {
    support::WebSocketClient sender(port(), "/topic?topic=t");
    ASSERT_NO_FATAL_FAILURE(wait_for_handshake(sender));
    support::TunedSocket member(port(), 0, 2s);
    std::string pending;
    ASSERT_NO_FATAL_FAILURE(join_held(member, pending));

    const std::vector<std::string> texts{"{\"n\":1}", "{\"n\":2}"};
    for (const auto& text : texts) sender.send_text(text);
    for (const auto& text : texts) ASSERT_EQ(sender.receive(), text);  // published
    EXPECT_EQ(pending, "") << "nothing but the 101 before the handshake is done";
    let_handshakes_go_on();

    for (const auto& text : texts) {
        auto frame = next_frame(member, pending);
        ASSERT_TRUE(frame) << text << " never came: " << support::to_string(member.end());
        EXPECT_EQ(*frame, (std::pair<int, std::string>{0x81, text}));
    }
}

// A member has joined, and its handshake is not yet done, when its connection
// is reset, or when 100 kB texts sent to it meanwhile no longer fit in the
// budget. Either way its close step runs once, and nothing sent to it stays
// counted.
TEST_F(MemberLife, AHandshakeThatFailsAfterTheJoinLetsGoOfEverything) {
    const struct {
        const char* what;
        bool reset;
        int texts;  // of 100 kB, sent while the handshake is held
    } cases[] = {
        {"its connection is reset", true, 9},
        {"its texts no longer fit", false, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::WebSocketClient sender(port(), "/topic?topic=t");
        ASSERT_NO_FATAL_FAILURE(wait_for_handshake(sender));
        support::TunedSocket member(port(), 0, 5s);
        std::string pending;
        ASSERT_NO_FATAL_FAILURE(join_held(member, pending));
        if (c.reset) member.reset();

        const std::string text = json_text(100000);
        for (int i = 0; i < c.texts; ++i) {
            sender.send_text(text);
            ASSERT_TRUE(sender.receive(5s) == text);
        }
        let_handshakes_go_on();
        if (!c.reset) {
            EXPECT_FALSE(next_frame(member, pending)) << "nothing after its 101";
            EXPECT_EQ(member.end(), support::TunedSocket::End::closed) << support::to_string(member.end());
        }
        sender.close();
        EXPECT_TRUE(support::eventually([&] { return all_let_go(); }));
    }
}

// An upgrade the server refuses gets its answer and never joins.
TEST_F(MemberLife, ARefusedUpgradeNeverJoins) {
    const struct {
        const char* what;
        std::string fields;
        std::string status_line;
    } cases[] = {
        {"an unknown version", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n",
         "HTTP/1.1 426 "},
        {"a key too long", "Sec-WebSocket-Key: " + std::string(40, 'k') + "\r\nSec-WebSocket-Version: 13\r\n",
         "HTTP/1.1 400 "},
        {"no key", "Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = support::raw_exchange(
            port(), "GET /topic HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + c.fields + "\r\n",
            5s);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    }
    EXPECT_EQ(relay_->opened, 0);
    EXPECT_EQ(relay_->closed, 0);
}

// Ten members with a 4 KiB window each send a 100 kB text, which comes back
// to them and stays in a write, the server's send buffers being small; then
// each sends its FIN without a close frame, keeps its socket open and reads
// nothing. The server closes each connection, none is left in CLOSE-WAIT,
// and what their writes held is given back: a member that reads is then
// sent a 60 kB text.
TEST_F(MemberLife, AMemberThatHalfClosesDuringAStuckWriteIsClosedAndLetGo) {
    support::limit_send_buffers(port(), 4096);
    std::vector<std::unique_ptr<support::TunedSocket>> members;
    for (int i = 0; i < 10; ++i) {
        members.push_back(std::make_unique<support::TunedSocket>(port(), 4096, 3s));
        std::string pending;
        ASSERT_NO_FATAL_FAILURE(join(*members.back(), "/topic?topic=" + std::to_string(i), pending));
        ASSERT_TRUE(members.back()->send(support::RawWebSocket::frame(0x81, json_text(100000))));
    }
    std::this_thread::sleep_for(200ms);  // the texts come back, and stay in their writes
    for (auto& member : members) member->shutdown_send();
    ASSERT_TRUE(support::eventually([&] { return relay_->closed == 10; }));
    EXPECT_TRUE(support::eventually([&] { return support::close_waits(port()) == 0; }))
        << support::close_waits(port()) << " connections the server has not closed";

    support::WebSocketClient reader(port(), "/topic?topic=reader");
    const std::string text = json_text(60000);
    reader.send_text(text);
    EXPECT_TRUE(reader.receive(5s) == text) << "the reader's text is relayed";
}

}  // namespace
