// What the tests need to drive real servers over loopback: a blocking HTTP
// client, a blocking WebSocket client, and the staged service started in a
// fresh tree of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>
#include <sys/types.h>

namespace support {

// The port the staged service listens on.
inline constexpr unsigned short service_port = 5555;

// The value of a JSON text; null when it does not parse.
Json::Value parse_json(const std::string& text);

struct HttpReply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string& lower_case_name) const;
    Json::Value json() const;  // the body parsed; null when it does not parse
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection to 127.0.0.1:port.
HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::string& body = {}, const Headers& headers = {});
// A request whose body is the JSON text of value, declared application/json.
HttpReply http_json(unsigned short port, const std::string& method, const std::string& target,
                    const Json::Value& value);

// Several requests on one kept-alive connection.
class HttpConnection {
public:
    explicit HttpConnection(unsigned short port);
    ~HttpConnection();
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const Headers& headers = {});
    bool open() const;  // false once the server closed the connection

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WebSocketClient {
public:
    // Connects to ws://127.0.0.1:port + target; throws on failure.
    WebSocketClient(unsigned short port, const std::string& target);
    ~WebSocketClient();
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    void ping(const std::string& payload);
    // The next text or binary message, or nothing within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // The payload of the next pong, or nothing within timeout.
    std::optional<std::string> receive_pong(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // False once the server closed the connection or it failed (seen while
    // receiving or sending).
    bool connected() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A client on a plain socket to 127.0.0.1, for what the clients above hide:
// bytes sent exactly as given, a close at any moment, and whether the peer
// ended the connection or only fell silent.
class RawSocket {
public:
    // Connects; every receive waits at most receive_timeout for bytes. Throws
    // when it cannot connect.
    explicit RawSocket(unsigned short port,
                       std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));
    ~RawSocket();  // closes
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False when not all of bytes went out.
    bool send(const std::string& bytes);
    // What has arrived, once something has; empty when the peer ended the
    // connection or the wait ran out.
    std::string receive();
    // Everything until the peer ends the connection or the wait runs out.
    std::string receive_all();
    // After a receive: whether it stopped because the peer closed or reset the
    // connection, rather than because the wait ran out.
    bool peer_closed() const { return peer_closed_; }
    void close();

private:
    int fd_ = -1;
    bool peer_closed_ = false;
};

// A WebSocket peer on a plain socket, for what the test client hides: it
// sends frames as it is told (masked or not, any header), and reads the
// server's frames with their opcodes.
class RawWebSocket {
public:
    // Connects and asks for the upgrade of target; upgraded() tells whether
    // the server agreed.
    RawWebSocket(unsigned short port, const std::string& target,
                 std::chrono::milliseconds receive_timeout = std::chrono::seconds(5));
    bool upgraded() const { return upgraded_; }

    // One frame: first is its first byte (FIN, reserved bits, opcode); the
    // length field says claimed when given, else the payload's size. A zero
    // mask leaves the payload as it is.
    static std::string frame(std::uint8_t first, const std::string& payload, bool masked = true,
                             std::optional<std::uint64_t> claimed = std::nullopt);
    bool send(const std::string& bytes) { return socket_.send(bytes); }

    struct Frame {
        int opcode;
        std::string payload;
    };
    // The server's next frame (up to 64 KiB), or nothing when the
    // connection ends or the wait runs out first.
    std::optional<Frame> receive();
    // The code of the server's close frame, skipping other frames (1005 for
    // a close without one); nothing when the connection ends without one.
    std::optional<int> close_code();

private:
    bool need(std::size_t size);

    RawSocket socket_;
    bool upgraded_ = false;
    std::string input_;
};

// One connection: sends bytes, reads until the peer closes it or the wait
// runs out, closes.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));

// A loopback port that nothing listens on just now: the system picked it and
// let it go.
unsigned short free_port();

// True when something accepts connections on 127.0.0.1:port.
bool port_open(unsigned short port);

// The staged service (bin/TallybrookService and share/) run from a fresh
// temporary tree with an empty var/ for its database, on port 5555.
class Service {
public:
    struct Options {
        // Changes made to the fresh tree before the service starts.
        std::function<void(const std::filesystem::path& root)> prepare;
        bool wait_for_port = true;
        // The soft limit of open files the service starts with; 0: the test's own.
        unsigned long open_files = 0;
    };
    Service();
    explicit Service(Options options);
    ~Service();  // stops the service and removes the tree

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path database() const { return root_ / "var" / "tallybrook.db"; }
    // Sends SIGTERM and waits (longer than the service waits for the answers
    // under way); returns the exit status (128 + signal when killed).
    int stop();
    // Sends the signal, if the service still runs.
    void signal(int number);
    // Waits for the process to end by itself; nothing within timeout: -1.
    int wait(std::chrono::milliseconds timeout);
    bool running() const;
    std::string standard_output() const;
    std::string standard_error() const;

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls until condition() holds or timeout passes; returns the last result.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace support
