// The plain-socket client: blocking POSIX calls, a receive timeout so that a
// silent peer fails a test instead of hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support.h"

namespace support {

namespace {

sockaddr_in loopback_address(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

RawSocket::RawSocket(unsigned short port, std::chrono::milliseconds receive_timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const auto address = loopback_address(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close() can overwrite it, and the descriptor is closed so a failed
        // connect leaves none open.
        const int error = errno;
        close();
        throw std::system_error(error, std::generic_category(), "cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // Splits the timeout for timeval, e.g. 1500 ms is 1500000 µs, so 1 s and 500000 µs; a zero
    // timeout means recv waits without limit.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
    timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawSocket::~RawSocket() { close(); }

bool RawSocket::send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL: a peer that has gone fails the send instead of ending the test process.
        const ssize_t got = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (got <= 0) return false;
        sent += static_cast<std::size_t>(got);
    }
    return true;
}

std::string RawSocket::receive() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) return std::string(chunk, static_cast<std::size_t>(got));
    // An empty result means closed, reset or timed out; peer_closed_ tells the first two from a
    // receive timeout, which leaves it false.
    peer_closed_ = got == 0 || errno == ECONNRESET;
    return {};
}

std::string RawSocket::receive_all() {
    std::string received;
    // Ends only at the first empty receive, so when the peer closes or stays silent for the whole
    // receive timeout.
    for (std::string chunk; !(chunk = receive()).empty();) received += chunk;
    return received;
}

void RawSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds receive_timeout) {
    RawSocket socket(port, receive_timeout);
    socket.send(bytes);
    return socket.receive_all();
}

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback_address(0);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back; errno
    // is kept before close() can change it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(error, std::generic_category(), "free_port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace support
