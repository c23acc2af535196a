/*
 * Converts peer addresses between kernel sockaddr structures, QHostAddress and one plain form in
 * which an IPv4 peer is always a sockaddr_in. Addresses from the socket and from Qt both pass
 * through NormalisedSource, so the same peer compares equal whichever way it arrived.
 * SocketAddressForFamily turns the plain form back into whatever a dual-stack socket needs for
 * sending.
 */
#include "core/socketaddress.h"

#include <QNetworkInterface>
#include <arpa/inet.h>
#include <cstring>

DatagramSource NormalisedSource(const sockaddr_storage& from)
{
    DatagramSource source;
    // Any other family leaves source as built: all zero, port 0.
    if (from.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(&source.address, &in4, sizeof in4);
        source.port = ntohs(in4.sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        source.port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            sockaddr_in in4{};
            in4.sin_family = AF_INET;
            in4.sin_port = in6.sin6_port;
            std::memcpy(&in4.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
            std::memcpy(&source.address, &in4, sizeof in4);
        } else {
            std::memcpy(&source.address, &in6, sizeof in6);
        }
    }
    return source;
}

DatagramSource SourceFromHostAddress(const QHostAddress& address, uint16_t port)
{
    sockaddr_storage plain{};
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4); // also unwraps IPv4-mapped addresses
    if (isIpv4) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(plain);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(ipv4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(plain);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, bytes.c, 16);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            // A numeric scope is taken as the interface index itself, and any other scope as an
            // interface name.
            const uint index = scope.toUInt(&numeric);
            in6.sin6_scope_id = numeric ? index : QNetworkInterface::interfaceIndexFromName(scope);
        }
    }
    return NormalisedSource(plain);
}

QHostAddress HostAddressOf(const DatagramSource& source)
{
    // An all-zero source, where no peer was recorded, gives a null QHostAddress.
    if (source.address.ss_family != AF_INET && source.address.ss_family != AF_INET6)
        return QHostAddress();
    // QHostAddress's sockaddr constructor leaves the scope id out; without it two link-local
    // peers on different interfaces would be one address.
    QHostAddress address(reinterpret_cast<const sockaddr*>(&source.address));
    if (source.address.ss_family == AF_INET6) {
        const uint32_t scopeId = reinterpret_cast<const sockaddr_in6&>(source.address).sin6_scope_id;
        // Scope 0 marks an unscoped address, which gets no suffix.
        if (scopeId != 0)
            address.setScopeId(ScopeIdText(scopeId));
    }
    return address;
}

QString ScopeIdText(uint32_t scopeId)
{
    // As Qt names the scope of the peers it reports: the interface's name (RFC 4007 section 11),
    // its number when the interface is gone.
    const QString name = QNetworkInterface::interfaceNameFromIndex(static_cast<int>(scopeId));
    return name.isEmpty() ? QString::number(scopeId) : name;
}

socklen_t SocketAddressForFamily(const DatagramSource& source, int socketFamily, sockaddr_storage* out)
{
    *out = source.address;
    // Only IPv4 on an IPv6 socket is converted: bytes 10 and 11 become 0xFF and the IPv4 address
    // fills bytes 12 to 15, which gives ::ffff:a.b.c.d.
    if (source.address.ss_family == AF_INET && socketFamily == AF_INET6) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(source.address);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = in4.sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xFF;
        mapped.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(mapped.sin6_addr.s6_addr + 12, &in4.sin_addr, 4);
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &mapped, sizeof mapped);
    }
    // The length follows the family now in out: sizeof(sockaddr_in) for AF_INET, and
    // sizeof(sockaddr_in6) for any other family, an all-zero source included.
    return out->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint32_t Ipv4Number(const DatagramSource& source)
{
    if (source.address.ss_family != AF_INET)
        return 0;
    return ntohl(reinterpret_cast<const sockaddr_in&>(source.address).sin_addr.s_addr);
}
