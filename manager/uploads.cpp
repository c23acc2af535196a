/*
 * Sends usage records and feedback to the default manager host as one-way HTTP posts. Each body is
 * built first (texts turned into UTF-8 and XML-escaped). PostUpload then sends it through the
 * manager connection's network access manager with bounded read-ahead, a deadline of
 * UploadTimeoutMs, and a drain that discards the reply body. Both senders return without posting
 * when there is no manager connection or when building the body throws. Only the feedback sender
 * waits, spinning short event loops.
 */
#include "manager/uploads.h"

#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "manager/managerconnection.h"
#include "manager/posting.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

constexpr int UploadTimeoutMs = 30000;

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Reply bodies of the uploads are not read: they are drained as they come, capped like the rest.
void DrainUnreadReply(QNetworkReply* reply)
{
    // The counter is shared so that it outlives this call: it lives as long as the readyRead
    // connection. Each arrival adds the bytes skipped, and once the total passes MaxReplyBytes a
    // still-running reply is aborted.
    auto drained = std::make_shared<qint64>(0);
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, drained] {
        *drained += reply->skip(reply->bytesAvailable());
        if (*drained > ManagerConnection::MaxReplyBytes && reply->isRunning())
            reply->abort();
    });
}

QNetworkReply* PostUpload(const QString& url, const QByteArray& body)
{
    QNetworkReply* reply = managerConnection->networkAccessManager->post(OctetStreamRequest(url), body);
    BoundReadAhead(reply);
    ArmDeadline(reply, UploadTimeoutMs, nullptr);
    DrainUnreadReply(reply);
    return reply;
}

} // namespace

void BeginSendToUxTracker(const char* text)
{
    TRACE_SCOPE(ModuleManagerC, TraceLevelRoutine);
    // PostUpload dereferences managerConnection, so this early return is required.
    if (!managerConnection)
        return;
    std::string escaped;
    try {
        // The text arrives in the local 8-bit encoding and is sent as UTF-8. If escaping throws,
        // the failure is logged and the record is dropped.
        escaped = EscapeXml(Utf8(QString::fromLocal8Bit(text)));
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("usage report not sent: ") + QString::fromLatin1(e.what()));
        return;
    }
    const std::string body = E1("<uxTracking>" + escaped + "</uxTracking>");
    PostUpload(QStringLiteral("http://") + DefaultManagerHost() + QStringLiteral("/UxTracker.ashx"),
               QByteArray::fromStdString(body));
}

std::string BuildFeedbackXml(const char* rating, const QString& whatYouLike,
                             const QString& whatNeedsToBeImproved, const QString& email)
{
    return "<feedback rating='" + EscapeXml(rating) + "' email='" + EscapeXml(Utf8(email)) +
           "'><whatYouLike>" + EscapeXml(Utf8(whatYouLike)) + "</whatYouLike><whatNeedsToBeImproved>" +
           EscapeXml(Utf8(whatNeedsToBeImproved)) + "</whatNeedsToBeImproved></feedback>";
}

void SendFeedbackToServer(const char* rating, const QString& whatYouLike,
                          const QString& whatNeedsToBeImproved, const QString& email)
{
    TRACE_SCOPE(ModuleManagerC, TraceLevelRoutine);
    if (!managerConnection)
        return;
    std::string body;
    try {
        body = BuildFeedbackXml(rating, whatYouLike, whatNeedsToBeImproved, email);
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("feedback not sent: ") + QString::fromLatin1(e.what()));
        return;
    }
    // The QPointer turns null when the reply is deleted, so the loop can tell a deleted reply from
    // one still running.
    QPointer<QNetworkReply> reply = PostUpload(
        QStringLiteral("http://") + DefaultManagerHost() + QStringLiteral("/FeedbackHandler.ashx"),
        QByteArray::fromStdString(body));
    // The connection's reply handler deletes the reply once it has finished: watch both.
    bool finished = false;
    QObject::connect(reply, &QNetworkReply::finished, [&finished] { finished = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    // Each pass runs a 50 ms nested event loop so network events get processed. Example: a reply
    // that finishes at 300 ms still keeps the loop going until elapsed passes 1999 ms, while a
    // reply that never finishes is left after 20000 ms.
    while (elapsed.elapsed() < 20000) {
        if ((finished || !reply) && elapsed.elapsed() > 1999)
            break;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The lambda holds a reference to the local finished flag, so its connection must be gone
    // before return. A deleted reply has already dropped it.
    if (reply)
        QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
}
