// What the kernel tells of the bytes a TCP socket has sent to its peer. Kept
// apart from server.cc: <linux/tcp.h>, which has the fields, cannot share a
// file with the <netinet/tcp.h> that Asio includes.
#pragma once

#include <chrono>
#include <optional>

namespace framework::detail {

struct Standstill {
    bool pending;  // some bytes are not yet acknowledged by the peer
    // How long the pending bytes have not moved; with none pending, how long
    // ago the peer acknowledged the last of them (or sent anything).
    std::chrono::milliseconds since;
};

// Empty when the kernel does not tell.
std::optional<Standstill> standstill(int socket);

}  // namespace framework::detail
