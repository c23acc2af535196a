#pragma once

// A misbehaving test manager for tests: a raw HTTP/1.1 server on loopback that reads each request
// whole and then answers the way a broken or hostile server (or what stands between) does:
// not at all, one byte at a time, with a body far too long, or compressed although nobody asked.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include "loopbackserver.h"

#include <array>
#include <memory>

class HostileManager : public LoopbackServer
{
public:
    enum class Behaviour {
        Silent,            // reads the request, never answers
        Trickle,           // a status line and headers, then one body byte every trickleIntervalMs
        Oversized,         // a body of oversizedBytes without Content-Length, ended by closing
        OversizedDeclared, // the same body, its length declared in Content-Length
        Gzip,              // gzipBody compressed, Content-Encoding: gzip, whatever was asked for
    };

    explicit HostileManager(Behaviour behaviour) : behaviour(behaviour) {}

    // Per connection, in order of arrival.
    struct Connection
    {
        QTcpSocket* socket = nullptr;
        QByteArray request;       // what arrived, head and body
        bool requestComplete = false;
        qint64 bodyBytesWritten = 0;
        bool closedByPeer = false; // the agent hung up
        bool answered = false;     // the whole answer was handed to the kernel
    };

    Behaviour behaviour;
    int trickleIntervalMs = 100;
    qint64 oversizedBytes = 32 * 1024 * 1024;
    QByteArray gzipBody;
    std::vector<std::unique_ptr<Connection>> connections;

    // The value of a request header of a connection (case-insensitive name), or empty.
    static QByteArray Header(const Connection& connection, const QByteArray& name)
    {
        const QByteArray head = connection.request.left(connection.request.indexOf("\r\n\r\n"));
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }

    // A gzip member (RFC 1952) of the bytes: zlib's deflate stream taken out of qCompress's
    // output (4-byte length, 2-byte zlib header, deflate data, 4-byte Adler-32).
    static QByteArray Gzip(const QByteArray& data)
    {
        const QByteArray zlib = qCompress(data, 9);
        QByteArray gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
        gzip += zlib.mid(6, zlib.size() - 10);
        char trailer[8];
        qToLittleEndian<quint32>(Crc32(data), trailer);
        qToLittleEndian<quint32>(static_cast<quint32>(data.size()), trailer + 4);
        gzip.append(trailer, 8);
        return gzip;
    }

private:
    static quint32 Crc32(const QByteArray& data)
    {
        static const std::array<quint32, 256> table = [] {
            std::array<quint32, 256> t{};
            for (quint32 n = 0; n < 256; ++n) {
                quint32 c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[n] = c;
            }
            return t;
        }();
        quint32 crc = 0xFFFFFFFFu;
        for (const char byte : data)
            crc = table[(crc ^ static_cast<quint8>(byte)) & 0xFF] ^ (crc >> 8);
        return crc ^ 0xFFFFFFFFu;
    }

    void Accept(QTcpSocket* socket) override
    {
        socket->setParent(this);
        connections.push_back(std::make_unique<Connection>());
        Connection* connection = connections.back().get();
        connection->socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
            connection->request += connection->socket->readAll();
            if (!connection->requestComplete && RequestIsWhole(connection->request)) {
                connection->requestComplete = true;
                Answer(connection);
            }
        });
        connect(socket, &QTcpSocket::disconnected, this, [connection] {
            if (!connection->answered)
                connection->closedByPeer = true;
        });
    }

    static bool RequestIsWhole(const QByteArray& request)
    {
        const int headEnd = request.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        qint64 length = 0;
        for (const QByteArray& line : request.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        return request.size() - headEnd - 4 >= length;
    }

    void Answer(Connection* connection)
    {
        QTcpSocket* socket = connection->socket;
        switch (behaviour) {
        case Behaviour::Silent:
            return;
        case Behaviour::Trickle: {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 100000\r\n\r\n");
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [connection, timer] {
                if (connection->socket->state() != QAbstractSocket::ConnectedState)
                    return timer->stop();
                connection->socket->write("x", 1);
                ++connection->bodyBytesWritten;
            });
            timer->start(trickleIntervalMs);
            return;
        }
        case Behaviour::Oversized:
        case Behaviour::OversizedDeclared: {
            QByteArray head("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n");
            if (behaviour == Behaviour::OversizedDeclared)
                head += "Content-Length: " + QByteArray::number(oversizedBytes) + "\r\n";
            socket->write(head + "\r\n");
            // Filler, kept at about 1 MiB ahead of what the kernel has taken.
            connect(socket, &QTcpSocket::bytesWritten, this, [this, connection] { Feed(connection); });
            Feed(connection);
            return;
        }
        case Behaviour::Gzip: {
            const QByteArray body = Gzip(gzipBody);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n"
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            connection->bodyBytesWritten = body.size();
            connection->answered = true;
            return;
        }
        }
    }

    void Feed(Connection* connection)
    {
        static const QByteArray filler(256 * 1024, 'z');
        QTcpSocket* socket = connection->socket;
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 1024 * 1024 &&
               connection->bodyBytesWritten < oversizedBytes) {
            const qint64 piece = std::min<qint64>(filler.size(), oversizedBytes - connection->bodyBytesWritten);
            socket->write(filler.constData(), piece);
            connection->bodyBytesWritten += piece;
        }
        if (connection->bodyBytesWritten >= oversizedBytes && socket->bytesToWrite() == 0 && !connection->answered) {
            connection->answered = true;
            socket->disconnectFromHost();
        }
    }
};
