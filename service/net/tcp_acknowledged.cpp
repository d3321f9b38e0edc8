#include "net/tcp_acknowledged.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace bwl {

std::uint64_t AcknowledgedBytes(int fd, std::uint64_t written, std::uint64_t in_flight) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        // The peer's acknowledgement of our FIN counts one more.
        std::uint64_t sent = written + in_flight;
        return info.tcpi_bytes_acked < sent ? info.tcpi_bytes_acked : sent;
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0)
        return static_cast<std::uint64_t>(queued) < written ? written - static_cast<std::uint64_t>(queued) : 0;
    return 0;
}

}  // namespace bwl
