// A WebSocket member on a TunedSocket, for tests that need its small window,
// its half close or its reset: the upgrade, and the server's frames as they
// come.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "support/tuned_socket.h"

namespace test_app {

// Reads from client until received holds size bytes; false if the stream
// ends first.
inline bool receive_at_least(support::TunedSocket& client, std::string& received, std::size_t size) {
    while (received.size() < size) {
        std::string chunk = client.receive();
        if (chunk.empty()) return false;
        received += chunk;
    }
    return true;
}

// Opens member's connection as a WebSocket on target; what came after the
// server's 101 is left in pending.
inline void join(support::TunedSocket& member, const std::string& target, std::string& pending) {
    ASSERT_TRUE(member.send("GET " + target +
                            " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos && receive_at_least(member, pending, pending.size() + 1)) {
    }
    ASSERT_NE(end, std::string::npos) << pending;
    ASSERT_TRUE(pending.starts_with("HTTP/1.1 101")) << pending;
    pending.erase(0, end + 4);
}

// The next frame the server sent member, as its first byte and its payload;
// nothing when the stream ends first. pending keeps what was read past it.
inline std::optional<std::pair<int, std::string>> next_frame(support::TunedSocket& member, std::string& pending) {
    if (!receive_at_least(member, pending, 2)) return std::nullopt;
    std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
        header += length == 126 ? 2 : 8;
        if (!receive_at_least(member, pending, header)) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(pending[i]);
    }
    if (!receive_at_least(member, pending, header + length)) return std::nullopt;
    std::pair<int, std::string> frame{static_cast<unsigned char>(pending[0]), pending.substr(header, length)};
    pending.erase(0, header + length);
    return frame;
}

}  // namespace test_app
