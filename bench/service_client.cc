// The benchmark's own client of the running service (bench/service drives it):
//   service_client fill PORT          the books of the benchmark, through the routes
//   service_client size PORT TARGET   bytes of the body of one GET
//   service_client relay PORT SECONDS CLIENTS   relay messages delivered per second
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One kept-alive connection that sends requests one after another.
class Connection {
public:
    // Connects synchronously to the loopback address. Each Connection owns its io_context, so
    // connections on different threads share nothing.
    explicit Connection(unsigned short port) : socket_(context_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // Sends one HTTP/1.1 request and blocks until the whole response is read. Nothing here closes
    // the socket, so the next call reuses it, and buffer_ keeps any bytes read past this response.
    http::response<http::string_body> request(http::verb verb, const std::string& target, std::string body = {}) {
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        // An empty body sends no content type. prepare_payload sets the length headers from
        // whatever body is set.
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = std::move(body);
        }
        request.prepare_payload();
        http::write(socket_, request);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return response;
    }

    void post(const std::string& target, std::string body) {
        auto response = request(http::verb::post, target, std::move(body));
        // Any status other than 200 throws, with the target and the status in the text.
        if (response.result_int() != 200) {
            throw std::runtime_error("POST " + target + " answered " + std::to_string(response.result_int()));
        }
    }

private:
    asio::io_context context_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// The category is code % 6, so codes 1 to 6 give categories 1, 2, 3, 4, 5 and 0.
std::string account_item(unsigned year, unsigned code) {
    return "{\"id\":0,\"year\":" + std::to_string(year) + ",\"code\":" + std::to_string(code) +
           ",\"name\":\"勘定科目 " + std::to_string(code) + "\",\"category\":" + std::to_string(code % 6) +
           ",\"color\":\"#a0b1c2\"}";
}

std::string journal_description(unsigned year, unsigned rank) {
    return "{\"id\":0,\"prev_id\":0,\"year\":" + std::to_string(year) + ",\"rank\":" + std::to_string(rank) +
           ",\"name\":\"摘要 " + std::to_string(rank) + "\",\"classify\":\"経費\",\"color\":\"#505050\"}";
}

std::string journal_entry(unsigned n, unsigned items, unsigned descriptions) {
    char date[32];
    // The month is 1 to 12 and the day 1 to 28, so every date is valid. For n = 13 this gives
    // "2025-02-14 13:13:00".
    std::snprintf(date, sizeof date, "2025-%02u-%02u %02u:%02u:00", n % 12 + 1, n % 28 + 1, n % 24, n % 60);
    // Both codes fall in 1 to items and name the 2025 account items. For n = 0 and items = 2000,
    // debit is 1 and credit is 4.
    const unsigned debit = n % items + 1;
    const unsigned credit = (n * 7 + 3) % items + 1;
    // Both sides carry the same money, 1000 + n, so each entry balances. The description id n %
    // descriptions + 1 stays within 1 to 50.
    const std::string money = std::to_string(1000 + n);
    return std::string("{\"id\":0,\"date\":\"") + date + "\",\"debit_account_code\":" + std::to_string(debit) +
           ",\"debit_account_name\":\"\",\"debit_account_category\":0,\"debit_money\":" + money +
           ",\"credit_account_code\":" + std::to_string(credit) +
           ",\"credit_account_name\":\"\",\"credit_account_category\":0,\"credit_money\":" + money +
           ",\"journal_description_id\":" + std::to_string(n % descriptions + 1) +
           ",\"journal_description_name\":\"\",\"journal_description_classify\":\"\",\"journal_description\":\"仕訳 " +
           std::to_string(n) + "\",\"valid\":true,\"always_on\":false,\"updated_at\":\"\"}";
}

// Sends count bodies made by make(i) to target from a few connections at once.
void post_all(unsigned short port, const std::string& target, unsigned count,
              const std::function<std::string(unsigned)>& make) {
    // Thread s sends indices s, s + 8, s + 16 and so on below count. Together the threads send
    // each index once, in no fixed order across threads.
    constexpr unsigned senders = 8;
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (unsigned s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            try {
                Connection connection(port);
                for (unsigned i = s; i < count; i += senders) connection.post(target, make(i));
            } catch (const std::exception& error) {
                std::cerr << error.what() << '\n';
                // A failing sender stops only its own share; the others carry on, and the failure
                // is reported after all of them join.
                failed = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) throw std::runtime_error("filling " + target + " failed");
}

// 2024: 20 account items; 2025: 2,000 account items, 50 journal descriptions
// and 5,000 journal entries whose codes name those items.
void fill(unsigned short port) {
    {
        Connection connection(port);
        // The initializer must answer 200 before any row is posted.
        auto reply = connection.request(http::verb::get, "/initializers/json");
        if (reply.result_int() != 200) throw std::runtime_error("the initializer answered " + reply.body());
    }
    constexpr unsigned items = 2000, descriptions = 50, entries = 5000;
    // The 2024 items take codes 100 to 119.
    post_all(port, "/account_items/json", 20, [](unsigned i) { return account_item(2024, 100 + i); });
    // The 2025 codes 1 to 2000 are the range that journal_entry picks debit and credit codes from.
    post_all(port, "/account_items/json", items, [](unsigned i) { return account_item(2025, i + 1); });
    // One sender keeps the descriptions' ids 1 to 50 in rank order.
    {
        Connection connection(port);
        for (unsigned i = 0; i < descriptions; ++i)
            connection.post("/journal_descriptions/json", journal_description(2025, i));
    }
    // Runs only after every item and description post above has been answered 200, so the codes
    // and ids the entries name exist.
    post_all(port, "/journals/json", entries, [](unsigned i) { return journal_entry(i, items, descriptions); });
}

// Messages delivered per second to clients subscribers of one topic, one of
// them sending with at most window messages of its own under way.
double relay(unsigned short port, double seconds, unsigned clients) {
    // The io_context is never run; every operation is synchronous, and each reader thread blocks
    // on its own stream.
    asio::io_context context;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams;
    for (unsigned i = 0; i < clients; ++i) {
        auto stream = std::make_unique<websocket::stream<tcp::socket>>(context);
        beast::get_lowest_layer(*stream).connect({asio::ip::make_address("127.0.0.1"), port});
        // Every client subscribes with the same query string.
        stream->handshake("127.0.0.1", "/websockets?websockets=bench");
        stream->text(true);
        streams.push_back(std::move(stream));
    }
    std::atomic<long> delivered{0};
    std::atomic<bool> stop{false};
    constexpr long window = 64;
    std::atomic<long> sent{0}, echoed{0};
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < clients; ++i) {
        readers.emplace_back([&, i] {
            beast::flat_buffer buffer;
            for (;;) {
                beast::error_code error;
                // Reads fail once the sockets are closed at the end, which is what ends each
                // reader.
                streams[i]->read(buffer, error);
                if (error) return;
                // Emptying the buffer after each message keeps it from growing.
                buffer.consume(buffer.size());
                ++delivered;
                // Stream 0's reads also count as echoed, and the sender's window depends on that
                // count.
                if (i == 0) ++echoed;
            }
        });
    }
    // Every subscriber is registered once a first message reaches them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string message = R"({"batch":"bench","status":1})";
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // Deliveries from before the timed window are excluded.
    long at_start = delivered.load();
    while (std::chrono::steady_clock::now() < end) {
        // Keeps at most window messages of stream 0 outstanding: with 100 sent and 36 echoed, the
        // sender yields until an echo arrives. If echoes stop arriving, it keeps yielding until
        // the end time.
        if (sent - echoed >= window) {
            std::this_thread::yield();
            continue;
        }
        streams[0]->write(asio::buffer(message));
        ++sent;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count is taken before teardown, so nothing that arrives while closing is counted.
    const long count = delivered.load() - at_start;
    stop = true;
    for (auto& stream : streams) {
        beast::error_code ignored;
        // Errors from shutdown and close are ignored; closing is what unblocks the readers.
        beast::get_lowest_layer(*stream).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream).close(ignored);
    }
    for (auto& reader : readers) reader.join();
    // For example, 300000 deliveries over 3.0 seconds gives 100000 per second.
    return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // A missing command becomes an empty string and falls through to the usage text.
        const std::string command = argc > 1 ? argv[1] : "";
        const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 5555);
        if (command == "fill") {
            fill(port);
        } else if (command == "size" && argc > 3) {
            Connection connection(port);
            auto reply = connection.request(http::verb::get, argv[3]);
            // Prints the size of the body alone, not of the whole response.
            std::cout << reply.body().size() << '\n';
        } else if (command == "relay" && argc > 4) {
            // The rate is truncated to a whole number.
            std::cout << static_cast<long>(relay(port, std::atof(argv[3]), std::atoi(argv[4]))) << '\n';
        } else {
            std::cerr << "usage: service_client fill PORT | size PORT TARGET | relay PORT SECONDS CLIENTS\n";
            // Exit code 2 means bad usage; 1 means an exception was thrown.
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "service_client: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
