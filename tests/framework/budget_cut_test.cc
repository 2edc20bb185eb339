// A peer cut for room in the budget of all peers is cut for what it held
// when it was chosen: if its answer or queue is done by the time the cut
// reaches its loop, the connection is left alone, and what it does next goes
// on. A text refused for room cuts nobody younger than its own wait. The
// cuts are held back here until the test lets them go.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
using test_app::receive_at_least;
using test_app::text_response;
using namespace std::chrono_literals;

constexpr std::size_t mib = 1 << 20;
constexpr std::size_t text_size = 60000;

// "fill N": N texts of text_size bytes back; anything else is said back.
class Filling : public framework::WebSocketController {
public:
    void on_open(const RequestPtr&, const WebSocketConnectionPtr&) override {}
    void on_message(const WebSocketConnectionPtr& connection, std::string&& message,
                    WebSocketMessageType type) override {
        if (type != WebSocketMessageType::text) return;
        if (message.starts_with("fill ")) {
            for (int i = std::stoi(message.substr(5)); i > 0; --i) connection->send(std::string(text_size, 'f'));
            return;
        }
        connection->send(message);
    }
    void on_close(const WebSocketConnectionPtr&) override {}
};

// A server whose cuts wait in a list; /big answers big bytes, POST /write
// stores its body and answers when the test says.
class HeldCuts : public ::testing::Test {
protected:
    HeldCuts(std::size_t limit, std::size_t big, std::size_t queue_limit = 4 * mib) {
        router_.add("/big", Method::get, [big](const RequestPtr&, Callback&& callback) {
            callback(text_response(std::string(big, 'b')));
        });
        router_.add("/thing", Method::get,
                    [](const RequestPtr&, Callback&& callback) { callback(text_response("thing")); });
        router_.add("/write", Method::post, [this](const RequestPtr& request, Callback&& callback) {
            std::lock_guard lock(mutex_);
            stored_.push_back(request->body());
            answers_.push_back(std::move(callback));
        });
        router_.add_websocket("/fill", std::make_shared<Filling>());
        server_ = std::make_unique<framework::detail::Server>(
            router_, framework::detail::ServerSettings{
                         .threads = 2,
                         .idle_timeout = 30,
                         .websocket_queue_limit = queue_limit,
                         .total_queue_limit = limit,
                         .carry_cut = [this](std::function<void()> send) {
                             std::lock_guard lock(mutex_);
                             cuts_.push_back(std::move(send));
                         }});
        server_->listen("127.0.0.1", 0);
        port_ = server_->ports().front();
        server_->start();
    }
    ~HeldCuts() override {
        server_->stop();
        // Their connections go while the stopped loops still exist.
        cuts_.clear();
        answers_.clear();
    }

    std::size_t cuts() {
        std::lock_guard lock(mutex_);
        return cuts_.size();
    }
    // Sends the cuts held on to their connections' loops.
    void let_cuts_go() {
        std::vector<std::function<void()>> cuts;
        {
            std::lock_guard lock(mutex_);
            cuts.swap(cuts_);
        }
        for (auto& send : cuts) send();
    }
    std::vector<std::string> stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void answer_writes() {
        std::vector<Callback> answers;
        {
            std::lock_guard lock(mutex_);
            answers.swap(answers_);
        }
        for (auto& answer : answers) answer(text_response("stored"));
    }

    // Asks for /big on fresh connections, each read whole, until one of them
    // made the budget cut a peer: those that came too early were told to come
    // back, since the peer was still within its grace.
    void cut_by_another_answer() {
        for (int attempt = 0; attempt < 50 && cuts() == 0; ++attempt) {
            support::TunedSocket other(port_);
            ASSERT_TRUE(other.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            const std::string received = other.receive_all();
            if (received.starts_with("HTTP/1.1 503")) std::this_thread::sleep_for(200ms);
            else ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 80);
        }
        ASSERT_EQ(cuts(), 1u);
    }

    unsigned short port() const { return port_; }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> cuts_;
    std::vector<std::string> stored_;
    std::vector<Callback> answers_;
    framework::detail::Router router_;
    std::unique_ptr<framework::detail::Server> server_;
    unsigned short port_ = 0;
};

// Far more than the kernel's buffers between the two ends hold for a peer
// with a 4 KiB window; two of them are more than the budget.
constexpr std::size_t answer_size = 8 * mib;

class AnswerCut : public HeldCuts {
protected:
    AnswerCut() : HeldCuts(12 * mib, answer_size) {}
};

// The cut of a large answer reaches its connection only after the client has
// taken the answer's last bytes and sent a write on the same connection: the
// write is stored once and answered, and the connection goes on.
TEST_F(AnswerCut, ACutThatArrivesAfterItsAnswerLeavesTheNextExchangeAlone) {
    support::TunedSocket reader(port(), 4096);
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(receive_at_least(reader, received, 1));
    cut_by_another_answer();

    const auto end_of_head = received.find("\r\n\r\n");  // the head comes with the first bytes
    ASSERT_NE(end_of_head, std::string::npos);
    ASSERT_TRUE(receive_at_least(reader, received, end_of_head + 4 + answer_size));
    EXPECT_EQ(received.size(), end_of_head + 4 + answer_size) << "the answer arrives whole";

    const std::string entry = "{\"entry\":1}";
    ASSERT_TRUE(reader.send("POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(entry.size()) +
                            "\r\n\r\n" + entry));
    ASSERT_TRUE(support::eventually([&] { return stored().size() == 1; }));
    let_cuts_go();
    answer_writes();  // reaches the connection's loop after the cut

    received.clear();
    ASSERT_TRUE(receive_at_least(reader, received, 1)) << support::to_string(reader.end());
    while (!received.ends_with("stored") && receive_at_least(reader, received, received.size() + 1)) {
    }
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nstored")) << received;
    EXPECT_EQ(stored(), std::vector<std::string>{entry});

    ASSERT_TRUE(reader.send("GET /thing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(reader.receive_all().ends_with("\r\n\r\nthing")) << "the connection goes on";
}

class QueueCut : public HeldCuts {
protected:
    QueueCut() : HeldCuts(8 * mib, 6 * mib, 16 * mib) {}
};

// The cut of a WebSocket's queue reaches it only after its peer has taken
// texts that waited: a peer that took all of them keeps up after all, stays,
// and is sent what comes next; one that took only some is closed, for its
// queue still waits.
TEST_F(QueueCut, ACutStandsUntilEverythingThatWaitedIsTaken) {
    // 7.2 MB of texts for a peer that does not read, of which the kernel
    // takes up to 4 MB; a 6 MiB answer then needs room that only cutting the
    // rest makes.
    constexpr int texts = 120;
    const struct {
        const char* name;
        std::size_t taken;  // bytes of text taken before the cut arrives
        bool stays;
    } cases[] = {
        {"everything taken", texts * text_size, true},
        {"a megabyte taken", 1000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TunedSocket member(port(), 4096);
        std::string pending;
        ASSERT_NO_FATAL_FAILURE(join(member, "/fill", pending));
        ASSERT_TRUE(member.send(support::RawWebSocket::frame(0x81, "fill " + std::to_string(texts))));
        std::this_thread::sleep_for(200ms);
        cut_by_another_answer();

        for (std::size_t taken = 0; taken < c.taken;) {
            auto frame = next_frame(member, pending);
            ASSERT_TRUE(frame) << "after " << taken << " bytes: " << support::to_string(member.end());
            taken += frame->second.size();
        }
        let_cuts_go();
        member.send(support::RawWebSocket::frame(0x81, "still here"));
        bool answered = false;
        while (!answered) {
            auto frame = next_frame(member, pending);
            if (!frame || frame->first == 0x88) break;  // closed
            answered = frame->second == "still here";
        }
        EXPECT_EQ(answered, c.stays);
    }
}

class RefusedText : public HeldCuts {
protected:
    RefusedText() : HeldCuts(1000000, 900000) {}
};

// A member that does not read has a 50 kB echo waiting when a 900,000-byte
// download begins for a client that does not read either; the kernel takes
// a few kilobytes of each. 1.5 s later the member's 120 kB echo does not
// fit: cutting its own wait and the younger download would make room, but a
// take is refused where its taker would be cut, so the member is closed and
// the download is left alone.
TEST_F(RefusedText, CutsNobodyYoungerThanItsOwnWait) {
    support::limit_send_buffers(port(), 4096);
    support::TunedSocket member(port(), 4096);
    std::string pending;
    ASSERT_NO_FATAL_FAILURE(join(member, "/fill", pending));
    ASSERT_TRUE(member.send(support::RawWebSocket::frame(0x81, std::string(50000, 'e'))));
    std::this_thread::sleep_for(200ms);

    support::TunedSocket downloader(port(), 4096);
    ASSERT_TRUE(downloader.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(member.send(support::RawWebSocket::frame(0x81, std::string(120000, 't'))));

    std::size_t echoed = 0;
    while (auto frame = next_frame(member, pending)) {
        if (frame->first == 0x88) break;
        echoed += frame->second.size();
    }
    EXPECT_LE(echoed, 50000u) << "the member is closed before its second echo";
    EXPECT_EQ(cuts(), 0u);
    let_cuts_go();

    const std::string received = downloader.receive_all();
    const auto end_of_head = received.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << support::to_string(downloader.end());
    EXPECT_EQ(received.size() - end_of_head - 4, 900000u) << "the download arrives whole";
}

}  // namespace
