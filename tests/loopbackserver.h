#pragma once

// A TCP server of a test on the loopback address, any free port, that hands each connection to
// the class built on it.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

class LoopbackServer : public QObject
{
public:
    LoopbackServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                Accept(socket);
        });
    }

    bool Start()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        address = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
        return true;
    }

    QString address; // "127.0.0.1:PORT"

protected:
    virtual void Accept(QTcpSocket* socket) = 0;

    QTcpServer server;
};
