// A client socket with the knobs that RawSocket keeps to itself: a small
// receive buffer (a peer that reads slowly, or not at all), a half close, a
// reset, and how a receive ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

class TunedSocket {
public:
    // receive_buffer: SO_RCVBUF set before connecting, so that the window the
    // server sees stays small; 0 keeps the system's. Throws when it cannot
    // connect to 127.0.0.1:port.
    explicit TunedSocket(unsigned short port, int receive_buffer = 0,
                         std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));
    ~TunedSocket();
    TunedSocket(const TunedSocket&) = delete;
    TunedSocket& operator=(const TunedSocket&) = delete;

    // False when not all of bytes went out.
    bool send(std::string_view bytes);
    // Up to limit bytes, once some have arrived; empty when the stream ended
    // or the wait ran out, and end() says which.
    std::string receive(std::size_t limit = 65536);
    // Everything until the stream ends or the wait runs out.
    std::string receive_all();

    enum class End { open, closed, reset, silent };
    // How the last receive that returned nothing ended: the peer closed, the
    // peer reset the connection, or the wait ran out.
    End end() const { return end_; }

    // Ends the sending side only; the answer can still be read.
    void shutdown_send();
    // Closes with a reset (SO_LINGER 0), as a client that leaves abruptly.
    void reset();

private:
    int fd_ = -1;
    End end_ = End::open;
};

const char* to_string(TunedSocket::End end);

// Sets SO_SNDBUF on this process's socket that listens on port, which the
// connections it accepts from then on inherit: their kernel takes only a few
// kilobytes for a peer that does not read, as on a slower network, so that
// what a server sends such a peer waits in the server. Throws when no such
// socket is found.
void limit_send_buffers(unsigned short port, int bytes);

// How many TCP connections on this machine whose local port is port wait in
// CLOSE-WAIT: their peer has ended its side, and the process holding them
// has not closed them.
int close_waits(unsigned short port);

}  // namespace support
