// Many slow peers at once: what the service holds for them stays within its
// budget while small answers go on, and the memory comes back once they are
// gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/service_helpers.h"
#include "support/tuned_socket.h"

namespace {

using namespace std::chrono_literals;
using Peers = std::vector<std::unique_ptr<support::TunedSocket>>;

constexpr unsigned short port = support::service_port;
constexpr std::size_t mib = 1 << 20;

// While the slow peers are served: the service's peak resident memory, and
// small listings asked for one after another, every one of which must be
// answered.
class Meanwhile {
public:
    explicit Meanwhile(pid_t pid)
        : gauge_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), support::resident_bytes(pid));
                  std::this_thread::sleep_for(20ms);
              }
          }),
          asker_([this] {
              while (!stop_) {
                  ++(support::get("/account_items/json?year=2024").status == 200 ? answered_ : failed_);
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Meanwhile() { stop(); }

    void stop() {
        stop_ = true;
        if (gauge_.joinable()) gauge_.join();
        if (asker_.joinable()) asker_.join();
    }
    std::size_t peak() const { return peak_; }
    int answered() const { return answered_; }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    std::thread gauge_;
    std::thread asker_;
};

class SlowPeers : public support::InitializedService {
protected:
    void SetUp() override {
        InitializedService::SetUp();
        pid = support::process_of(service);
        ASSERT_GT(pid, 0);
        // Ten account items of 2030 with names of 500,000 characters: a
        // listing of about 5 MB. 2024 has one small item.
        execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10) "
                "INSERT INTO account_item (year, code, name, category, color) "
                "SELECT 2030, x, hex(zeroblob(250000)), 0, '#a0b1c2' FROM n;"
                "INSERT INTO account_item (year, code, name, category, color) VALUES (2024, 1, 'Cash', 0, '#a0b1c2')");
    }

    // Once every peer has gone, the memory they took goes back to the system.
    void expect_memory_given_back(const char* what) {
        if (!support::resident_memory_is_the_services) return;
        std::size_t resident = 0;
        EXPECT_TRUE(support::eventually(
            [&] {
                resident = support::resident_bytes(pid);
                return resident < 64 * mib;
            },
            10s))
            << what << ": " << resident / mib << " MiB resident 10 s after every peer has gone";
        std::printf("%s gone: %.1f MiB resident\n", what, resident / double(mib));
    }

    pid_t pid = -1;
};

// Readers of the 5 MB listing, each with a 4 KiB window, taking 2 KB a second
// for a while, then all closing at once: the answers held for them stay
// within the budget, small listings are answered meanwhile, and the memory
// comes back afterwards. Every answer begins as a whole one or as a refusal
// to come back later.
TEST_F(SlowPeers, ReadersOfALargeListingAtTwoKilobytesASecond) {
    for (const int count : {100, 200}) {
        SCOPED_TRACE(std::to_string(count) + " readers");
        Meanwhile meanwhile(pid);
        Peers readers;
        for (int i = 0; i < count; ++i) {
            readers.push_back(std::make_unique<support::TunedSocket>(port, 4096, 20ms));
            ASSERT_TRUE(readers.back()->send("GET /account_items/json?year=2030 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        }
        std::vector<std::string> beginnings(readers.size());
        for (int second = 0; second < 8; ++second) {
            const auto next = std::chrono::steady_clock::now() + 1s;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                std::string taken = readers[i]->receive(2048);
                if (beginnings[i].size() < 16) beginnings[i] += taken;
            }
            std::this_thread::sleep_until(next);
        }
        meanwhile.stop();
        readers.clear();

        int whole = 0;
        int later = 0;
        for (const auto& beginning : beginnings) {
            if (beginning.starts_with("HTTP/1.1 200 ")) ++whole;
            else if (beginning.starts_with("HTTP/1.1 503 ")) ++later;
            else ADD_FAILURE() << "an answer begins with \"" << beginning << "\"";
        }
        std::printf("%d readers: %d answered, %d told to come back; peak %.1f MiB; %d small listings answered\n",
                    count, whole, later, meanwhile.peak() / double(mib), meanwhile.answered());
        EXPECT_GT(whole, 0);
        EXPECT_GT(meanwhile.answered(), 0);
        EXPECT_EQ(meanwhile.failed(), 0);
        if (support::resident_memory_is_the_services) EXPECT_LT(meanwhile.peak(), 512 * mib);
        expect_memory_given_back("readers");
    }
}

// A WebSocket member of topic that never reads, its window 4 KiB.
std::unique_ptr<support::TunedSocket> silent_member(const std::string& topic) {
    auto member = std::make_unique<support::TunedSocket>(port, 4096, 5s);
    EXPECT_TRUE(member->send("GET /websockets?websockets=" + topic +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        auto byte = member->receive(1);
        if (byte.empty()) break;
        head += byte;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    return member;
}

// 200 members that never read, while one member sends 50 KB texts 20 times a
// second to the topic and reads what comes back: the queues held for them
// stay within the budget, small listings are answered meanwhile, and the
// memory comes back once they have gone.
TEST_F(SlowPeers, WebSocketMembersThatNeverRead) {
    Meanwhile meanwhile(pid);
    Peers members;
    for (int i = 0; i < 200; ++i) members.push_back(silent_member("slow"));

    auto sender = silent_member("slow");
    std::atomic<bool> sending{true};
    std::thread echoes([&] {
        while (sending) sender->receive();
    });
    const std::string text = "{\"pad\":\"" + std::string(50 * 1000, 'x') + "\"}";
    for (int i = 0; i < 6 * 20; ++i) {
        if (!sender->send(support::RawWebSocket::frame(0x81, text))) {
            ADD_FAILURE() << "the sender, which reads, was closed at text " << i;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    sending = false;
    echoes.join();
    meanwhile.stop();
    members.clear();
    sender.reset();

    std::printf("200 silent members: peak %.1f MiB; %d small listings answered\n", meanwhile.peak() / double(mib),
                meanwhile.answered());
    EXPECT_GT(meanwhile.answered(), 0);
    EXPECT_EQ(meanwhile.failed(), 0);
    if (support::resident_memory_is_the_services) EXPECT_LT(meanwhile.peak(), 512 * mib);
    expect_memory_given_back("WebSocket members");
}

}  // namespace
