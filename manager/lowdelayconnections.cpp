#include "manager/lowdelayconnections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

bool IsTcpConnectionToPort(int descriptor, quint16 peerPort)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false; // not connected (yet), or a listening socket
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == peerPort;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == peerPort;
    return false;
}

bool SetLowDelay(int descriptor)
{
    int on = 0;
    socklen_t length = sizeof on;
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0 || on != 0)
        return false;
    on = 1;
    return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

} // namespace

int SetLowDelayOnConnectionsToPort(quint16 peerPort)
{
    // A descriptor may close, and its number be reused, while the list is walked: at worst
    // another TCP connection of this process sends without delay, which does no harm.
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors)
        return 0;
    const int listing = dirfd(descriptors);
    int changed = 0;
    while (const dirent* entry = readdir(descriptors)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == listing)
            continue;
        const int fd = static_cast<int>(descriptor);
        if (IsTcpConnectionToPort(fd, peerPort) && SetLowDelay(fd))
            ++changed;
    }
    closedir(descriptors);
    return changed;
}
