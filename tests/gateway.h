#pragma once

// A gateway between the agent and the stand-in test manager, as a proxy or load balancer in
// front of a fleet's manager stands there: a raw HTTP/1.1 server on loopback that reads each
// request whole and, as a rule of the test says, passes it on to the manager and its answer back
// (at once or after a delay), or answers it itself with a status of its own (a 503 while the
// manager behind it is being replaced). Requests on a connection are taken one after the other,
// as the agent's HTTP client sends them.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "loopbackserver.h"

#include <functional>
#include <memory>
#include <vector>

class Gateway : public LoopbackServer
{
public:
    struct Action
    {
        int ownStatus = 0;  // non-zero: answer this status without passing the request on
        int delayMs = 0;    // pass the manager's answer back this much later
    };
    // Decides per request, given the whole request (head and body) in order of arrival.
    using Rule = std::function<Action(const QByteArray& request)>;

    Gateway(const QString& upstreamAddress, Rule rule) : rule(std::move(rule))
    {
        upstreamHost = upstreamAddress.section(QLatin1Char(':'), 0, 0);
        upstreamPort = static_cast<quint16>(upstreamAddress.section(QLatin1Char(':'), 1, 1).toUInt());
    }

    int requestsSeen = 0;
    int answeredOwnStatus = 0;

    // The length of a whole HTTP message at the start of bytes (head and Content-Length body),
    // or -1 while it is not whole.
    static int WholeMessageBytes(const QByteArray& bytes)
    {
        const int headEnd = bytes.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return -1;
        int length = 0;
        for (const QByteArray& line : bytes.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        const int whole = headEnd + 4 + length;
        return bytes.size() >= whole ? whole : -1;
    }

private:
    struct Downstream
    {
        QTcpSocket* socket = nullptr;
        QByteArray pending;
        bool busy = false; // a request of this connection is being answered
    };

    void Accept(QTcpSocket* socket) override
    {
        socket->setParent(this);
        downstreams.push_back(std::make_unique<Downstream>());
        Downstream* downstream = downstreams.back().get();
        downstream->socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, downstream] {
            downstream->pending += downstream->socket->readAll();
            Next(downstream);
        });
    }

    void Next(Downstream* downstream)
    {
        if (downstream->busy)
            return;
        const int whole = WholeMessageBytes(downstream->pending);
        if (whole < 0)
            return;
        const QByteArray request = downstream->pending.left(whole);
        downstream->pending.remove(0, whole);
        downstream->busy = true;
        ++requestsSeen;
        const Action action = rule ? rule(request) : Action();
        if (action.ownStatus != 0) {
            ++answeredOwnStatus;
            const QByteArray body = "gateway: the manager behind is not available\n";
            Reply(downstream, "HTTP/1.1 " + QByteArray::number(action.ownStatus) + " Gateway Says So\r\n"
                              "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\n\r\n" + body, action.delayMs);
            return;
        }
        auto* upstream = new QTcpSocket(this);
        auto answer = std::make_shared<QByteArray>();
        connect(upstream, &QTcpSocket::connected, upstream, [upstream, request] { upstream->write(request); });
        connect(upstream, &QTcpSocket::readyRead, upstream, [this, upstream, answer, downstream, action] {
            *answer += upstream->readAll();
            const int length = WholeMessageBytes(*answer);
            if (length < 0)
                return;
            Reply(downstream, answer->left(length), action.delayMs);
            upstream->disconnect();
            upstream->abort();
            upstream->deleteLater();
        });
        upstream->connectToHost(upstreamHost, upstreamPort);
    }

    void Reply(Downstream* downstream, const QByteArray& answer, int delayMs)
    {
        QTimer::singleShot(delayMs, this, [this, downstream, answer] {
            if (downstream->socket->state() == QAbstractSocket::ConnectedState)
                downstream->socket->write(answer);
            downstream->busy = false;
            Next(downstream);
        });
    }

    Rule rule;
    QString upstreamHost;
    quint16 upstreamPort = 0;
    std::vector<std::unique_ptr<Downstream>> downstreams;
};
