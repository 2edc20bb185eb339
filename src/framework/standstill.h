// What the kernel tells of the bytes a TCP socket has on their way to its
// peer. Kept apart from server.cc: <linux/tcp.h>, which has the fields,
// cannot share a file with the <netinet/tcp.h> that Asio includes.
#pragma once

#include <chrono>
#include <optional>

namespace framework::detail {

// How long the bytes still on their way to the peer have not moved; empty
// when none are (the peer has acknowledged everything) or the kernel does
// not tell.
std::optional<std::chrono::milliseconds> standstill(int socket);

}  // namespace framework::detail
