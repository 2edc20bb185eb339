/*
 * Opens a loopback TCP client with its receive buffer and receive timeout set before it connects,
 * then records why a receive came back empty. A zero-byte read means the peer closed, ECONNRESET
 * means a reset, and any other failure means silence, which is usually the SO_RCVTIMEO wait
 * running out. receive_all repeats receive until the first empty chunk. The two free functions
 * look at sockets from outside: limit_send_buffers finds this process's listening socket through
 * /proc/self/fd, and close_waits counts CLOSE-WAIT rows in /proc/net/tcp.
 */
#include "tuned_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>

namespace support {

TunedSocket::TunedSocket(unsigned short port, int receive_buffer, std::chrono::milliseconds receive_timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The buffer is set before connect so that the window offered at the handshake already
    // reflects it; a failing setsockopt is ignored here.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
    // The timeout is split into seconds and microseconds: 10 s gives {10, 0} and 1500 ms gives {1,
    // 500000}; a zero timeout gives {0, 0}, which SO_RCVTIMEO reads as waiting forever.
    timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close may overwrite it before the exception is built.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

TunedSocket::~TunedSocket() {
    // fd_ is -1 after reset(), so the descriptor is never closed twice.
    if (fd_ >= 0) ::close(fd_);
}

bool TunedSocket::send(std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process; the loop resumes after partial sends.
        const ssize_t got = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (got <= 0) return false;
        sent += static_cast<std::size_t>(got);
    }
    return true;
}

std::string TunedSocket::receive(std::size_t limit) {
    // The buffer is sized to limit and then trimmed to what recv delivered.
    std::string chunk(limit, '\0');
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got > 0) {
        chunk.resize(static_cast<std::size_t>(got));
        return chunk;
    }
    // end_ changes only on an empty receive, so end() keeps describing the last one even after
    // later reads succeed.
    end_ = got == 0 ? End::closed : errno == ECONNRESET ? End::reset : End::silent;
    return {};
}

std::string TunedSocket::receive_all() {
    std::string received;
    // The loop stops at the first empty chunk; end() then tells whether the peer closed, reset or
    // fell silent.
    for (std::string chunk; !(chunk = receive()).empty();) received += chunk;
    return received;
}

void TunedSocket::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void TunedSocket::reset() {
    // Linger on with a zero timeout makes close drop unsent data and send a reset instead of an
    // orderly FIN.
    linger abrupt{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    ::close(fd_);
    fd_ = -1;
}

const char* to_string(TunedSocket::End end) {
    switch (end) {
        case TunedSocket::End::open: return "open";
        case TunedSocket::End::closed: return "closed";
        case TunedSocket::End::reset: return "reset";
        case TunedSocket::End::silent: return "silent";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

void limit_send_buffers(unsigned short port, int bytes) {
    // Each name in /proc/self/fd is one of this process's descriptors; non-sockets fail getsockopt
    // and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
            ntohs(address.sin_port) != port)
            continue;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
            throw std::system_error(errno, std::generic_category(), "SO_SNDBUF");
        // Only the first listening socket bound to the port is changed.
        return;
    }
    throw std::runtime_error("no socket listens on port " + std::to_string(port));
}

int close_waits(unsigned short port) {
    constexpr int close_wait = 8;  // the kernel's number for the state
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int found = 0;
    while (std::getline(table, line)) {
        // "  0: 0100007F:1F90 0100007F:A2C4 08 ...": slot, local and remote address:port, state, all in hex
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // Port and state are hex: a local field ending ":15B3" is port 5555, and state "08" is 8.
        // Only local ports match, so the client ends of loopback connections are not counted.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && std::stoi(state, nullptr, 16) == close_wait)
            ++found;
    }
    return found;
}

}  // namespace support
