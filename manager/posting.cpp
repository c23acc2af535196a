/*
 * Builds the agent's outgoing requests and guards each reply: a request that keeps the reply body
 * unpacked, a deadline timer per reply, and a read-ahead bound that is set twice.
 */
#include "manager/posting.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

QNetworkRequest OctetStreamRequest(const QString& url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

void ArmDeadline(QNetworkReply* reply, int timeoutMs, const std::function<void()>& beforeAbort)
{
    // The timer's context is the reply, so Qt skips the call once the reply is deleted, and a
    // reply that has already finished is left alone without beforeAbort.
    QTimer::singleShot(timeoutMs, reply, [reply, beforeAbort] {
        if (reply->isRunning()) {
            if (beforeAbort)
                beforeAbort();
            reply->abort();
        }
    });
}

void BoundReadAhead(QNetworkReply* reply)
{
    reply->setReadBufferSize(ReplyReadAheadBytes);
    // A zero-delay shot runs on a later pass of the event loop, after the post has returned.
    QTimer::singleShot(0, reply, [reply] { reply->setReadBufferSize(ReplyReadAheadBytes); });
}
