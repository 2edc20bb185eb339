// Listings of clients that come and go: the clients that stay, queued among
// many that reset their connections at once, get their whole answers, and so
// do the clients that have only finished sending.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/seeds.h"
#include "support/service_helpers.h"
#include "support/tuned_socket.h"

namespace {

// How long a client on a plain socket (the HTTP client cannot send a
// request whole and close at once) waits for its answer: the listings queue
// for the database's connections.
constexpr auto answer_wait = std::chrono::seconds(30);

// The answer as read off the socket: its status line and its body.
struct Answer {
    std::string status_line;
    std::string body;
};

Answer split(const std::string& received) {
    auto end_of_head = received.find("\r\n\r\n");
    if (end_of_head == std::string::npos) return {received.substr(0, received.find("\r\n")), {}};
    return {received.substr(0, received.find("\r\n")), received.substr(end_of_head + 4)};
}

constexpr unsigned year = 2030;
// Enough entries that one listing takes tens of milliseconds, so that the
// listings sent at once wait for the database's connections.
constexpr int entries = 5000;
// Far more than the service has connections to the database.
constexpr int leaving = 64;

std::string request(bool stays) {
    return "GET /journals/json?year=" + std::to_string(year) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (stays ? "Connection: close\r\n" : "") + "\r\n";
}

class DepartedClients : public support::InitializedService {
protected:
    void SetUp() override {
        support::InitializedService::SetUp();
        support::seed_year(service.database(), year, 100);
        const std::string y = std::to_string(year);
        execute("WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE k < " +
                std::to_string(entries) +
                ") "
                "INSERT INTO journal (date, debit_account_code, debit_money, credit_account_code, credit_money, "
                "journal_description_id, journal_description, valid, always_on) "
                "SELECT printf('" + y + "-%02d-%02d %02d:%02d:00', 1 + k % 12, 1 + k % 28, k % 24, k % 60), "
                "1 + k % 100, k, 1 + (k + 1) % 100, k, 1 + k % 100, 'entry ' || k, 1, 0 FROM i;");
    }
};

TEST_F(DepartedClients, ClientsThatStayAmongOnesThatLeaveGetWholeListings) {
    const auto expected_ids = support::query(
        service.database(), "SELECT id FROM journal WHERE substr(date, 1, 4) = '" + std::to_string(year) +
                                "' ORDER BY date, id");
    ASSERT_EQ(expected_ids.size(), static_cast<std::size_t>(entries));

    // One client that stays ahead of the crowd and one behind it; each of the
    // others sends its listing and leaves at once with a reset.
    support::RawSocket first(support::service_port, answer_wait);
    ASSERT_TRUE(first.send(request(true)));
    std::vector<std::unique_ptr<support::TunedSocket>> crowd;
    for (int i = 0; i < leaving; ++i)
        crowd.push_back(std::make_unique<support::TunedSocket>(support::service_port));
    support::RawSocket last(support::service_port, answer_wait);
    for (auto& socket : crowd) {
        ASSERT_TRUE(socket->send(request(false)));
        socket->reset();
    }
    ASSERT_TRUE(last.send(request(true)));

    const Answer answers[] = {split(first.receive_all()), split(last.receive_all())};

    // A listing right after is whole and in order, and so are the answers of
    // the clients that stayed.
    const auto fresh = support::get("/journals/json?year=" + std::to_string(year));
    ASSERT_EQ(fresh.status, 200);
    const Json::Value listed = fresh.json();
    ASSERT_EQ(listed.size(), expected_ids.size());
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
        ASSERT_EQ(listed[i]["id"].asString(), expected_ids[i][0]) << "row " << i;
    }
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
        EXPECT_TRUE(answer.body == fresh.body) << "an answer of " << answer.body.size() << " bytes instead of "
                                               << fresh.body.size();
    }
    EXPECT_TRUE(service.running());
}

// Clients that send their listing and then close only their sending side (as
// some scripts and proxies do) still wait for the answer, and get it whole.
TEST_F(DepartedClients, ClientsThatOnlyFinishedSendingGetTheirListings) {
    const auto fresh = support::get("/journals/json?year=" + std::to_string(year));
    ASSERT_EQ(fresh.status, 200);
    std::vector<std::unique_ptr<support::TunedSocket>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<support::TunedSocket>(support::service_port, 0, answer_wait));
        ASSERT_TRUE(clients.back()->send(request(false)));
        clients.back()->shutdown_send();
    }
    int whole = 0;
    for (auto& client : clients) {
        const Answer answer = split(client->receive_all());
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(client->end(), support::TunedSocket::End::closed) << to_string(client->end());
        if (answer.body == fresh.body) ++whole;
    }
    EXPECT_EQ(whole, 20);
}

}  // namespace
