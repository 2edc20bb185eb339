#include "framework/standstill.h"

#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#endif

namespace framework::detail {

std::optional<Standstill> standstill(int socket) {
#ifdef __linux__
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // An older kernel fills less of it.
    if (size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
    using std::chrono::milliseconds;
    if (info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0) {
        return Standstill{false, milliseconds(info.tcpi_last_ack_recv)};
    }
    // Bytes move only while the kernel sends data and the peer acknowledges
    // it. A peer whose window stays shut still answers the kernel's probes,
    // and one that is gone still gets retransmissions: the older of the two
    // tells.
    return Standstill{true, milliseconds(std::max(info.tcpi_last_data_sent, info.tcpi_last_ack_recv))};
#else
    (void)socket;
    return std::nullopt;
#endif
}

}  // namespace framework::detail
