#pragma once

// Whether some socket of this network namespace holds a UDP port, read from the kernel's tables
// (binding a test socket to find out could take the port or its datagrams); and which socket of
// this process holds one.

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

inline bool UdpPortIsBound(quint16 port)
{
    const QByteArray wanted = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file{QString::fromLatin1(table)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) { // the first line names the columns
            const QList<QByteArray> columns = lines.at(i).simplified().split(' ');
            if (columns.size() > 1 && columns.at(1).endsWith(wanted))
                return true;
        }
    }
    return false;
}

// The descriptor of this process's UDP socket bound to the given port, or -1.
inline int SocketDescriptorOfPort(quint16 port)
{
    const QStringList descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& entry : descriptors) {
        const int descriptor = entry.toInt();
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            continue;
        const uint16_t bound = address.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        if ((address.ss_family == AF_INET || address.ss_family == AF_INET6) && bound == port)
            return descriptor;
    }
    return -1;
}
