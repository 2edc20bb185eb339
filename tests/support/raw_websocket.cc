// The WebSocket peer on a plain socket: the handshake and the frames written
// and read by hand.
#include "support.h"

namespace support {

RawWebSocket::RawWebSocket(unsigned short port, const std::string& target,
                           std::chrono::milliseconds receive_timeout)
    : socket_(port, receive_timeout) {
    send("GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Reads until the blank line ending the reply's headers; if the peer closes or times out
    // first, the constructor returns with upgraded_ still false. Bytes after the headers stay in
    // input_ as the start of the first frame.
    std::size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos) {
        const auto got = socket_.receive();
        if (got.empty()) return;
        input_ += got;
    }
    upgraded_ = input_.starts_with("HTTP/1.1 101");
    input_.erase(0, end + 4);
}

// claimed, when given, goes into the header in place of the payload's real length, so a frame can
// state a false size; e.g. a size of 300 uses the 126 form followed by bytes 0x01 0x2C.
std::string RawWebSocket::frame(std::uint8_t first, const std::string& payload, bool masked,
                                std::optional<std::uint64_t> claimed) {
    const std::uint64_t size = claimed.value_or(payload.size());
    const char mask_bit = masked ? '\x80' : '\0';
    std::string out(1, static_cast<char>(first));
    if (size < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(size));
    } else if (size < 65536) {
        out += static_cast<char>(mask_bit | 126);
        for (int shift : {8, 0}) out += static_cast<char>((size >> shift) & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    }
    // A masking key of four zero bytes leaves the payload unchanged, so it is appended as given.
    if (masked) out.append(4, '\0');
    return out + payload;
}

std::optional<RawWebSocket::Frame> RawWebSocket::receive() {
    if (!need(2)) return std::nullopt;
    const int opcode = input_[0] & 0x0f;
    std::size_t size = input_[1] & 0x7f;
    std::size_t header = 2;
    if (size == 126) {
        if (!need(4)) return std::nullopt;
        size = (static_cast<unsigned char>(input_[2]) << 8) | static_cast<unsigned char>(input_[3]);
        header = 4;
    } else if (size == 127) {
        return std::nullopt;  // the server sends nothing that large to these tests
    }
    // need() blocks until the whole frame has arrived; an incomplete frame stays in input_ and the
    // call returns empty.
    if (!need(header + size)) return std::nullopt;
    Frame frame{opcode, input_.substr(header, size)};
    input_.erase(0, header + size);
    return frame;
}

std::optional<int> RawWebSocket::close_code() {
    while (auto frame = receive()) {
        if (frame->opcode != 8) continue;
        // A close frame without a two-byte code is reported as 1005; other frames before it are
        // dropped.
        if (frame->payload.size() < 2) return 1005;
        return (static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]);
    }
    return std::nullopt;
}

bool RawWebSocket::need(std::size_t size) {
    while (input_.size() < size) {
        const auto got = socket_.receive();
        if (got.empty()) return false;
        input_ += got;
    }
    return true;
}

}  // namespace support
