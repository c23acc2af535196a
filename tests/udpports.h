#pragma once

// Whether some socket of this network namespace holds a UDP port, read from the kernel's tables
// (binding a test socket to find out could take the port or its datagrams).

#include <QFile>
#include <QList>
#include <QString>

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
