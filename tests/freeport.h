#pragma once

// UDP ports that were free a moment ago, found by binding the any-address with port 0 (the system
// picks one) the way the agent's sockets bind, without sharing: another socket that holds the port
// makes the bind fail. A port found is only likely to stay free; tests that must be sure bind
// themselves. The sockets of one call are held until all are chosen, so its ports are distinct.

#include <QHostAddress>
#include <QList>
#include <QUdpSocket>

#include <memory>
#include <vector>

inline QList<quint16> FreeUdpPorts(int count)
{
    std::vector<std::unique_ptr<QUdpSocket>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        probes.emplace_back(new QUdpSocket);
        if (!probes.back()->bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress))
            qFatal("cannot find a free UDP port");
        ports.append(probes.back()->localPort());
    }
    return ports;
}

inline quint16 FreeUdpPort()
{
    return FreeUdpPorts(1).first();
}

// Whether no socket holds the UDP port on any address (a bind without sharing succeeds).
inline bool UdpPortIsFree(quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::Any, port, QUdpSocket::DontShareAddress);
}
