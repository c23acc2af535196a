#include "manager/managerconnection.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/isignalhandler.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "manager/lowdelayconnections.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>

ManagerConnection* managerConnection = nullptr;

namespace {

const char* const agentManagerRelativeUrl = "/AgentManager.ashx";
const char* const itIsAgentManager_propertyName = "itIsAgentManager";
constexpr double LoginRetryMs = 10000;

std::string Local8Bit(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

// Documents without an XML declaration are UTF-8; EscapeXml turns whatever is not plain ASCII
// into character references anyway.
std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// One attribute, its value escaped; a value that XML cannot carry names the attribute.
std::string Attribute(const char* name, const std::string& utf8Value)
{
    try {
        return std::string(name) + "='" + EscapeXml(utf8Value) + "' ";
    } catch (const Exception& e) {
        throw Exception(QStringLiteral("%1 not sent: %2").arg(QLatin1String(name), QString::fromLatin1(e.what())));
    }
}

// IPv4 addresses of all local interfaces except 127.0.0.1, joined by ";".
std::string LocalIpAddresses()
{
    QStringList addresses;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : all) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol &&
            address != QHostAddress(QHostAddress::LocalHost))
            addresses << address.toString();
    }
    return Utf8(addresses.join(QLatin1Char(';')));
}

constexpr int UploadTimeoutMs = 30000;
// Bytes of a reply that the HTTP client's own thread reads ahead of this one. Unbounded, it reads
// whatever the peer sends for as long as the GUI thread is busy elsewhere (and the GUI thread
// hears of the data only once that stream pauses), so that a flood is held whole before the size
// cap is ever checked; bounded, the rest waits in the peer's TCP window.
constexpr qint64 ReplyReadAheadBytes = 256 * 1024;
// Reports in flight at most; each answer lets the next waiting one go. Kept small enough that
// the HTTP client's few connections per host carry them all well within the request deadline.
constexpr int MaxReportsInFlight = 100;
// Dropped reports are recorded at once and then at most this often.
constexpr double DropRecordPeriodMs = 60000;
const char* const reportId_propertyName = "reportId";
const char* const itIsPing_propertyName = "itIsPing";

// Every start element of the document in order, nested ones included. Unlike
// QXmlStreamReader::readNextStartElement() it stops quietly at the end of the document instead
// of reading past it (which reports a premature end).
void ReadToNextStartElementOrEnd(QXmlStreamReader* reader)
{
    while (!reader->atEnd()) {
        reader->readNext();
        if (reader->isStartElement() || reader->isEndDocument())
            return;
    }
}

// Asks for the body as it is: with an Accept-Encoding of its own the HTTP client does not unpack
// compressed replies, so the size cap counts what arrives.
QNetworkRequest OctetStreamRequest(const QString& url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

// Abandons the request when it has not finished within timeoutMs of now, counted from the post
// to its last byte (the client's own transfer time-out starts again with every byte).
void ArmDeadline(QNetworkReply* reply, int timeoutMs)
{
    QTimer::singleShot(timeoutMs, reply, [reply] {
        if (reply->isRunning()) {
            reply->setProperty("abandonedAfterDeadline", true);
            reply->abort();
        }
    });
}

// The HTTP client hands the bound of its read-ahead to its own thread only once the request has
// started there, which happens after the post returns; it is set again then, and when the
// header is in, so that it holds whichever way the client goes.
void BoundReadAhead(QNetworkReply* reply)
{
    reply->setReadBufferSize(ReplyReadAheadBytes);
    QTimer::singleShot(0, reply, [reply] { reply->setReadBufferSize(ReplyReadAheadBytes); });
}

// Reply bodies that are not read (the uploads) are drained as they come, capped like the rest.
void DrainUnreadReply(QNetworkReply* reply)
{
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply] {
        const qint64 drained = reply->property("drainedBytes").toLongLong() + reply->skip(reply->bytesAvailable());
        reply->setProperty("drainedBytes", drained);
        if (drained > ManagerConnection::MaxReplyBytes && reply->isRunning())
            reply->abort();
    });
}

QNetworkReply* PostUpload(const QString& url, const QByteArray& body)
{
    QNetworkReply* reply = managerConnection->networkAccessManager->post(OctetStreamRequest(url), body);
    BoundReadAhead(reply);
    ArmDeadline(reply, UploadTimeoutMs);
    DrainUnreadReply(reply);
    return reply;
}

} // namespace

QString DefaultManagerHost()
{
    return QStringLiteral(NRI_DEFAULT_MANAGER_HOST);
}

QString GetParameterFromFileName(QString fileName, const QString& parameterName)
{
    int cut = fileName.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        cut = fileName.lastIndexOf(QLatin1Char('\\'));
    const QString name = cut < 0 ? fileName : fileName.mid(cut + 1);

    const QStringList pieces = name.split(QLatin1Char('-'));
    for (const QString& piece : pieces) {
        if (!piece.startsWith(parameterName))
            continue;
        const QString value = piece.mid(parameterName.size());
        int end = value.indexOf(QLatin1Char(' '));
        if (end < 0)
            end = value.indexOf(QLatin1Char('('));
        if (end < 0)
            end = value.indexOf(QLatin1String(".exe"));
        return end < 0 ? value : value.left(end);
    }
    return QString();
}

QString TracedSignalText(const std::string& text)
{
    if (text.size() <= static_cast<size_t>(MaxTracedSignalBytes))
        return QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
    // Cut before a UTF-8 continuation byte rather than inside a character.
    size_t kept = MaxTracedSignalBytes;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    return QString::fromLocal8Bit(text.data(), static_cast<int>(kept)) +
           QStringLiteral(" ... (%1 more bytes not shown)").arg(text.size() - kept);
}

std::string MaskPassword(const std::string& signalText)
{
    static const std::string attribute = "Password='";
    const size_t start = signalText.find(attribute);
    if (start == std::string::npos)
        return signalText;
    const size_t valueStart = start + attribute.size();
    const size_t valueEnd = signalText.find('\'', valueStart);
    if (valueEnd == std::string::npos || valueEnd == valueStart)
        return signalText;
    std::string masked = signalText;
    masked.replace(valueStart, valueEnd - valueStart, "***");
    return masked;
}

ManagerConnection::ManagerConnection()
    : networkAccessManager(new QNetworkAccessManager),
      pingDelayMonitor(DelayMonitorActions::ManagerC_ping)
{
    TRACE_SCOPE(ModuleManagerC, TraceLevelNotable);
    connect(networkAccessManager, &QNetworkAccessManager::finished, this,
            &ManagerConnection::OnNetworkReplyFinished);
    const QString executable = QCoreApplication::applicationFilePath();
    authTokenForFileName = GetParameterFromFileName(executable, QStringLiteral("token"));
    enabled = !authTokenForFileName.isEmpty() ||
              GetSettingsInt32Value(TestManager_DisableConnection) == 0;
    host = GetParameterFromFileName(executable, QStringLiteral("host"));
    if (host.isEmpty())
        host = DefaultManagerHost();
}

ManagerConnection::~ManagerConnection()
{
    // Replies still in flight are abandoned with the client; none of them reaches this object.
    networkAccessManager->disconnect(this);
    delete networkAccessManager;
}

void ManagerConnection::OnTimer1S()
{
    if (!enabled)
        return;
    TRACE_TEXT(ModuleManagerC, TraceLevelRoutine, "processing signals from server");
    ProcessIncomingResponses();
    try {
        SendPingIfDue();
        TRACE_TEXT(ModuleManagerC, TraceLevelRoutine, "sending signals to server");
        PostOutgoingSignals();
        KeepConnectionsLowDelay();
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError, QString::fromLatin1(e.what()));
    }
}

void ManagerConnection::ProcessIncomingResponses()
{
    std::lock_guard<std::mutex> lock(incomingLock);
    for (const QByteArray& body : qAsConst(incomingResponses)) {
        try {
            ProcessResponseChunk(body);
        } catch (const std::exception& e) {
            TRACE_MESSAGE(ModuleManagerC, TraceLevelError, QString::fromLatin1(e.what()));
        }
    }
    incomingResponses.clear();
}

void ManagerConnection::ProcessResponseChunk(const QByteArray& body)
{
    HandleResponseFromServer(DecodeResponseChunk(body));
}

// Logged in: a run ping once the period has passed. Otherwise a login ping at once and then
// every 10 s. Never while the previous ping is unanswered; reports in flight do not hold a ping
// back, since with many streams reporting one always is.
void ManagerConnection::SendPingIfDue()
{
    const double now = TimeSinceStartMs();
    if (!GetCurrentRunId().isEmpty()) {
        if (now > lastPingRequestMs + pingPeriodMs && pingsInProgress == 0) {
            lastPingRequestMs = now;
            SendPing(BuildRunPing());
            pingDelayMonitor.OnStarted();
        }
        return;
    }
    if (lastPingRequestMs != 0 && now <= lastPingRequestMs + LoginRetryMs)
        return;
    // Throws on an unreadable stored password or on a value that XML cannot carry.
    const std::string loginPing = BuildLoginPing();
    if (loginPing.empty()) {
        noAuthenticationInfo = true;
        return;
    }
    noAuthenticationInfo = false;
    if (pingsInProgress != 0)
        return;
    lastPingRequestMs = now;
    SendPing(loginPing);
    pingDelayMonitor.OnStarted();
}

std::string ManagerConnection::BuildLoginPing() const
{
    QString userId;
    QString password;
    QString agentId;
    if (authTokenForFileName.isEmpty()) {
        userId = GetSettingsStringValue(TestManager_UserId);
        // The stored password holds the bytes of the local 8-bit encoding.
        const std::string opened = D3_base64(Local8Bit(GetSettingsStringValue(TestManager_Password)));
        password = QString::fromLocal8Bit(opened.substr(0, opened.find('\0')).c_str());
        if (userId.isEmpty() || password.isEmpty())
            return std::string();
        agentId = GetSettingsStringValue(TestManager_UserDefinedAgentId);
    }
    // The delay report is escaped for XML by its maker and holds only ASCII.
    return "<pingRequest " + Attribute("UserId", Utf8(userId)) + Attribute("Password", Utf8(password)) +
           Attribute("AuthTokenForFileName", Utf8(authTokenForFileName)) +
           Attribute("UserDefinedAgentId", Utf8(agentId)) + Attribute("CompiledAt", Utf8(CompiledAt())) +
           Attribute("LocalIpAddresses", LocalIpAddresses()) + Attribute("OperatingSystem", "todo") +
           "DelaysReportHtml='" +
           DelayMonitor::getReportForAllInstancesHtmlXmlEscaped().toLatin1().toStdString() + "' />";
}

std::string ManagerConnection::BuildRunPing() const
{
    return "<pingRequest " + Attribute("CurrentRunId", Utf8(GetCurrentRunId())) + "DelaysReportHtml='" +
           DelayMonitor::getReportForAllInstancesHtmlXmlEscaped().toLatin1().toStdString() + "' />";
}

int ManagerConnection::PendingReportCount() const
{
    std::lock_guard<std::mutex> lock(outgoingLock);
    return static_cast<int>(reports.size());
}

// Posts the reports that wait, oldest first. While the test manager cannot be reached, only the
// oldest goes, alone, as a probe; its answer lets the rest follow.
// A report is meant for the manager it was first posted to: should the host change, what that
// manager may already hold is not handed to another.
void ManagerConnection::PostOutgoingSignals()
{
    RecordDroppedReports(TimeSinceStartMs(), false);
    std::lock_guard<std::mutex> lock(outgoingLock);
    int forOtherHost = 0;
    for (auto report = reports.begin(); report != reports.end();) {
        if (!report->inFlight && !report->triedHost.isEmpty() && report->triedHost != host) {
            report = reports.erase(report);
            ++forOtherHost;
        } else {
            ++report;
        }
    }
    if (forOtherHost > 0)
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("%1 reports for another test manager host dropped; now reporting to %2")
                          .arg(forOtherHost)
                          .arg(host));
    PostWaitingReports();
}

// Caller holds outgoingLock. Tops the reports in flight up to the cap, oldest first.
void ManagerConnection::PostWaitingReports()
{
    int inFlight = 0;
    for (const PendingReport& report : reports)
        inFlight += report.inFlight ? 1 : 0;
    const int maxInFlight = managerUnreachable ? 1 : MaxReportsInFlight;
    for (PendingReport& report : reports) {
        if (inFlight >= maxInFlight)
            break;
        if (report.inFlight || (!report.triedHost.isEmpty() && report.triedHost != host))
            continue; // one for another host goes at the tick
        PostReport(&report);
        ++inFlight;
    }
}

// Caller holds outgoingLock.
void ManagerConnection::PostReport(PendingReport* report)
{
    const QNetworkRequest request =
        OctetStreamRequest(QStringLiteral("http://") + host + QLatin1String(agentManagerRelativeUrl));
    QNetworkReply* reply = networkAccessManager->post(request, report->frame);
    reply->setProperty(itIsAgentManager_propertyName, true);
    reply->setProperty(reportId_propertyName, report->id);
    report->inFlight = true;
    if (report->triedHost.isEmpty())
        report->triedHost = host;
    ++requestsInProgress;
    TrackReply(reply);
}

void ManagerConnection::RecordDroppedReports(double now, bool evenIfRecent)
{
    const quint64 dropped = droppedReports.load();
    if (dropped == droppedReportsRecorded)
        return;
    if (!evenIfRecent && lastDropRecordMs != 0 && now < lastDropRecordMs + DropRecordPeriodMs)
        return;
    TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                  QStringLiteral("report queue full (%1 reports): %2 oldest reports dropped, %3 since start")
                      .arg(maxQueuedReports.load())
                      .arg(dropped - droppedReportsRecorded)
                      .arg(dropped));
    droppedReportsRecorded = dropped;
    lastDropRecordMs = now;
}

void ManagerConnection::SendSignalToServer(const std::string& signalText, bool encrypt, bool queue)
{
    TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                  QStringLiteral("sending signal to server: ") + TracedSignalText(MaskPassword(signalText)));
    PendingReport report;
    report.frame = BuildRequestFrame(signalText, encrypt);
    std::lock_guard<std::mutex> lock(outgoingLock);
    report.id = nextReportId++;
    reports.push_back(report);
    if (!queue)
        PostReport(&reports.back());
    // Beyond the cap the oldest report that is not on its way goes (a report in flight may
    // still arrive; the newest, just added, is kept).
    while (reports.size() > static_cast<size_t>(std::max(1, maxQueuedReports.load()))) {
        auto oldest = std::find_if(reports.begin(), reports.end(),
                                   [](const PendingReport& waiting) { return !waiting.inFlight; });
        if (oldest == reports.end() || &*oldest == &reports.back())
            oldest = reports.begin();
        reports.erase(oldest);
        ++droppedReports;
    }
}

void ManagerConnection::SendPing(const std::string& signalText)
{
    TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                  QStringLiteral("sending signal to server: ") + TracedSignalText(MaskPassword(signalText)));
    QNetworkReply* reply = SendSignalToServerInternal(BuildRequestFrame(signalText, true));
    reply->setProperty(itIsPing_propertyName, true);
    ++pingsInProgress;
}

QNetworkReply* ManagerConnection::SendSignalToServerInternal(const QByteArray& frame)
{
    const QNetworkRequest request =
        OctetStreamRequest(QStringLiteral("http://") + host + QLatin1String(agentManagerRelativeUrl));
    QNetworkReply* reply = networkAccessManager->post(request, frame);
    reply->setProperty(itIsAgentManager_propertyName, true);
    ++requestsInProgress;
    TrackReply(reply);
    return reply;
}

void ManagerConnection::KeepConnectionsLowDelay()
{
    // New connections appear as requests go out; a look every quarter second finds them after
    // their first request or so, at the cost of a few system calls per open descriptor.
    const double now = TimeSinceStartMs();
    if (now < lastLowDelayMs + 250)
        return;
    lastLowDelayMs = now;
    SetLowDelayOnConnectionsToPort(static_cast<quint16>(QUrl(QStringLiteral("http://") + host).port(80)));
}

// Reads an agent-manager reply as it arrives, so that a body beyond the cap is refused before it
// is held whole, and gives the request its deadline.
void ManagerConnection::TrackReply(QNetworkReply* reply)
{
    BoundReadAhead(reply);
    reply->setProperty("postedAtMs", TimeSinceStartMs());
    reply->setProperty("postedAt", QDateTime::currentDateTime());
    replyBodies.insert(reply, QByteArray());
    connect(reply, &QIODevice::readyRead, this, [this, reply] { OnReplyData(reply); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply] {
        reply->setReadBufferSize(ReplyReadAheadBytes);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxReplyBytes && reply->isRunning()) {
            reply->setProperty("refusedAsTooLarge", true);
            reply->abort();
        }
    });
    ArmDeadline(reply, requestTimeoutMs);
}

void ManagerConnection::OnReplyData(QNetworkReply* reply)
{
    auto body = replyBodies.find(reply);
    if (body == replyBodies.end() || !reply->isRunning())
        return;
    const qint64 available = reply->bytesAvailable();
    if (body->size() + available > MaxReplyBytes) {
        reply->setProperty("refusedAsTooLarge", true);
        reply->abort();
        return;
    }
    body->append(reply->read(available));
}

void ManagerConnection::OnNetworkReplyFinished(QNetworkReply* reply)
{
    try {
        if (reply->property(itIsAgentManager_propertyName).toBool()) {
            if (requestsInProgress.fetch_sub(1) <= 0)
                requestsInProgress = 0;
            if (reply->property(itIsPing_propertyName).toBool())
                pingsInProgress = std::max(0, pingsInProgress - 1);
            KeepConnectionsLowDelay();
            QByteArray body = replyBodies.take(reply);
            if (reply->isReadable() && !reply->property("refusedAsTooLarge").toBool())
                body += reply->read(std::max<qint64>(0, MaxReplyBytes + 1 - body.size()));
            if (body.size() > MaxReplyBytes)
                reply->setProperty("refusedAsTooLarge", true);
            // Any HTTP status means that the test manager has the request; without one (refused
            // connection, network error, abandoned before the status line) it may not.
            const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
            const QVariant reportId = reply->property(reportId_propertyName);
            if (reportId.isValid()) {
                std::lock_guard<std::mutex> lock(outgoingLock);
                const quint64 id = reportId.toULongLong();
                auto report = std::find_if(reports.begin(), reports.end(),
                                           [id](const PendingReport& waiting) { return waiting.id == id; });
                if (report != reports.end()) {
                    if (answered)
                        reports.erase(report);
                    else
                        report->inFlight = false;
                }
            }
            NoteOutcome(reply, answered);
            if (answered && managerUnreachable) {
                managerUnreachable = false;
                TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                              QStringLiteral("test manager answers again; %1 reports waiting").arg(PendingReportCount()));
            }
            if (answered && reportId.isValid()) {
                // The answered report's place goes to the next one at once: waiting for the
                // tick would hold the reports to the cap per second, fewer than a thousand
                // streams make.
                std::lock_guard<std::mutex> lock(outgoingLock);
                PostWaitingReports();
            } else if (!answered && !managerUnreachable) {
                managerUnreachable = true;
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("test manager not reached: %1; %2 reports kept to send again")
                                  .arg(reply->errorString())
                                  .arg(PendingReportCount()));
            }
            if (reply->property("refusedAsTooLarge").toBool()) {
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("reply from the test manager refused: longer than %1 bytes")
                                  .arg(MaxReplyBytes));
            } else if (reply->property("abandonedAfterDeadline").toBool()) {
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("request to the test manager abandoned: not finished within %1 ms "
                                             "(%2 bytes of its reply received)")
                                  .arg(requestTimeoutMs)
                                  .arg(body.size()));
            } else if (!body.isEmpty()) {
                std::lock_guard<std::mutex> lock(incomingLock);
                incomingResponses.append(body);
            }
        }
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError, QString::fromLatin1(e.what()));
    }
    reply->deleteLater();
}

void ManagerConnection::SendPendingReportsBeforeExit()
{
    if (!enabled || PendingReportCount() == 0)
        return;
    TRACE_SCOPE(ModuleManagerC, TraceLevelNotable);
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 lastPostMs = -1000;
    while (PendingReportCount() > 0 && elapsed.elapsed() < exitGraceMs) {
        // A report whose request failed goes again, but not more often than every 250 ms.
        if (elapsed.elapsed() - lastPostMs >= 250) {
            managerUnreachable = false;
            PostOutgoingSignals();
            lastPostMs = elapsed.elapsed();
        }
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    RecordDroppedReports(TimeSinceStartMs(), true);
    const int left = PendingReportCount();
    if (left > 0)
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("%1 reports not delivered to the test manager at exit").arg(left));
}

void ManagerConnection::HandleResponseFromServer(const std::string& payload)
{
    const std::string text = payload.substr(0, payload.find('\0'));
    TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                  QStringLiteral("processing signal from server: ") + TracedSignalText(text));
    try {
        QXmlStreamReader reader(QByteArray::fromStdString(text));
        reader.readNext();
        NRI_ASSERT(reader.isStartDocument());
        NRI_ASSERT(reader.readNextStartElement()); // the root; its name is not examined
        ReadToNextStartElementOrEnd(&reader);
        while (!reader.atEnd() && !reader.hasError()) {
            bool handled = false;
            if (reader.isStartElement())
                HandleResponseFromServer(&reader, &handled);
            if (!handled)
                ReadToNextStartElementOrEnd(&reader);
        }
        if (reader.hasError())
            throw Exception(QStringLiteral("Error parsing XML response from server: ") + reader.errorString());
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError, QString::fromLatin1(e.what()));
    }
}

void ManagerConnection::HandleResponseFromServer(QXmlStreamReader* reader, bool* handled)
{
    *handled = false;
    const QString name = reader->name().toString();
    const QXmlStreamAttributes attributes = reader->attributes();
    if (name == QLatin1String("pingResponse")) {
        pingDelayMonitor.OnStopped();
        SetCurrentRunId(attributes.value(QLatin1String("CurrentRunId")).toString());
        pingPeriodMs = attributes.value(QLatin1String("PingPeriodS")).toString().toInt(nullptr, 10) * 1000.0;
        lastPingResponseMs = TimeSinceStartMs();
        minimalGuiStatusText = attributes.value(QLatin1String("MinimalGuiStatus")).toString();
        loginRefused = false;
        loginRefusedText.clear();
        return;
    }
    if (name == QLatin1String("badLogin")) {
        pingDelayMonitor.OnStopped();
        minimalGuiStatusText = attributes.value(QLatin1String("MinimalGuiStatus")).toString();
        loginRefused = true;
        loginRefusedText = minimalGuiStatusText;
        return;
    }
    ISignalHandler* handler = signalHandlers.value(name);
    if (!handler) {
        TRACE_MESSAGE(ModuleManagerC, TraceLevelWarning,
                      QStringLiteral("Client-side handler is not found for XML element '%1'").arg(name));
        return;
    }
    handler->HandleSignal(reader, handled);
}

void ManagerConnection::RegisterSignalHandler(const QString& elementName, ISignalHandler* handler)
{
    signalHandlers.insert(elementName, handler);
}

void ManagerConnection::UnregisterSignalHandler(const QString& elementName, ISignalHandler* handler)
{
    if (signalHandlers.value(elementName) == handler)
        signalHandlers.remove(elementName);
}

void ManagerConnection::setEnabled(bool enable)
{
    enabled = enable;
    SaveSettingsValue(TestManager_DisableConnection, enable ? 0 : 1);
}

QString ManagerConnection::GetCurrentRunId() const
{
    std::lock_guard<std::mutex> lock(runIdLock);
    return currentRunId;
}

void ManagerConnection::SetCurrentRunId(const QString& runId)
{
    std::lock_guard<std::mutex> lock(runIdLock);
    currentRunId = runId;
}

// What a finished agent-manager request tells of the link: answered in full, the problem is
// gone; otherwise its reason, dated from the first request that met it.
void ManagerConnection::NoteOutcome(QNetworkReply* reply, bool answered)
{
    QString reason;
    if (reply->property("refusedAsTooLarge").toBool()) {
        reason = QStringLiteral("reply refused: longer than %1 bytes").arg(MaxReplyBytes);
    } else if (reply->property("abandonedAfterDeadline").toBool()) {
        reason = answered ? QStringLiteral("reply not finished within %1 ms").arg(requestTimeoutMs)
                          : QStringLiteral("no answer");
    } else if (answered) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status < 300) {
            networkProblem.clear();
            networkProblemSince = QDateTime();
            return;
        }
        reason = QStringLiteral("HTTP status %1 %2")
                     .arg(status)
                     .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                     .trimmed();
    } else if (reply->error() == QNetworkReply::ConnectionRefusedError) {
        reason = QStringLiteral("connection refused");
    } else if (reply->error() == QNetworkReply::HostNotFoundError) {
        reason = QStringLiteral("host not found");
    } else if (reply->error() == QNetworkReply::RemoteHostClosedError) {
        reason = QStringLiteral("connection closed without an answer");
    } else {
        reason = reply->errorString();
    }
    if (reason != networkProblem) {
        networkProblem = reason;
        const QDateTime postedAt = reply->property("postedAt").toDateTime();
        networkProblemSince = postedAt.isValid() ? postedAt : QDateTime::currentDateTime();
    }
}

namespace {

// A time of day, with its date (yyyy-MM-dd) when it is not today's.
QString TimeOfDayText(const QDateTime& time)
{
    if (time.date() == QDate::currentDate())
        return time.toString(QStringLiteral("hh:mm:ss"));
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

// Why the agent-manager URL is not reached now ("no answer since ...", "connection refused
// since ..."), or empty. A request that has waited long for its answer comes first: it is what
// happens now.
QString ManagerConnection::NetworkProblemNow() const
{
    const double now = TimeSinceStartMs();
    double oldestUnansweredMs = -1;
    QDateTime oldestUnansweredAt;
    for (auto it = replyBodies.cbegin(); it != replyBodies.cend(); ++it) {
        QNetworkReply* reply = it.key();
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            continue;
        const double postedAtMs = reply->property("postedAtMs").toDouble();
        if (oldestUnansweredMs < 0 || postedAtMs < oldestUnansweredMs) {
            oldestUnansweredMs = postedAtMs;
            oldestUnansweredAt = reply->property("postedAt").toDateTime();
        }
    }
    if (oldestUnansweredMs >= 0 && now - oldestUnansweredMs > noAnswerNoticeMs) {
        // Earlier requests that went unanswered date the silence from the first of them.
        const QDateTime since = networkProblem == QLatin1String("no answer") && networkProblemSince.isValid()
                                    ? networkProblemSince
                                    : oldestUnansweredAt;
        return QStringLiteral("no answer since ") + TimeOfDayText(since);
    }
    if (!networkProblem.isEmpty())
        return networkProblem + QStringLiteral(" since ") + TimeOfDayText(networkProblemSince);
    return QString();
}

// "HOST: reason" of what keeps the link from working, or empty.
QString ManagerConnection::LinkProblem() const
{
    QString problem = NetworkProblemNow();
    if (problem.isEmpty() && loginRefused && GetCurrentRunId().isEmpty())
        problem = loginRefusedText.isEmpty() ? QStringLiteral("login refused")
                                             : QStringLiteral("login refused (%1)").arg(loginRefusedText);
    return problem.isEmpty() ? QString() : host + QStringLiteral(": ") + problem;
}

QString ManagerConnection::getStatus() const
{
    if (!enabled)
        return QStringLiteral("disabled");
    const QString problem = LinkProblem();
    if (!GetCurrentRunId().isEmpty()) {
        const double sinceResponseS = (TimeSinceStartMs() - lastPingResponseMs) / 1000.0;
        const QString status = QStringLiteral("last ping response %1/%2 seconds ago")
                                   .arg(QString::number(sinceResponseS, 'g', 6),
                                        QString::number(pingPeriodMs / 1000.0, 'g', 6));
        return problem.isEmpty() ? status : status + QStringLiteral("; ") + problem;
    }
    if (noAuthenticationInfo)
        return QStringLiteral("no authentication info to connect");
    if (!problem.isEmpty())
        return QStringLiteral("connecting... to ") + problem;
    if (lastPingRequestMs == 0)
        return QStringLiteral("connecting...");
    return QStringLiteral("connecting... to ") + host;
}

QString ManagerConnection::MinimalGuiStatus() const
{
    if (!enabled)
        return minimalGuiStatusText;
    if (!GetCurrentRunId().isEmpty()) {
        // A run ping leaves a period (and up to a tick) after the previous one; several periods
        // without a response mean the manager no longer answers, whatever its last text said.
        const double staleAfterMs = StalePingPeriods * std::max(pingPeriodMs, 1000.0);
        if (TimeSinceStartMs() - lastPingResponseMs > staleAfterMs)
            return ShortStatus();
        return minimalGuiStatusText;
    }
    // Not logged in: the manager's own last text (a refused login says why); until it has said
    // anything, what the link is doing.
    if (minimalGuiStatusText.isEmpty() && lastPingRequestMs != 0)
        return ShortStatus();
    return minimalGuiStatusText;
}

// The small status display has room for one short line: "HOST: what is wrong" when something
// is, else the status line.
QString ManagerConnection::ShortStatus() const
{
    const QString problem = LinkProblem();
    return problem.isEmpty() ? getStatus() : problem;
}

void InitializeManagerConnection()
{
    managerConnection = new ManagerConnection();
    SetUxTrackerSink(BeginSendToUxTracker);
}

void DeinitializeManagerConnection()
{
    if (managerConnection) {
        try {
            managerConnection->SendPendingReportsBeforeExit();
        } catch (const std::exception& e) {
            TRACE_MESSAGE(ModuleManagerC, TraceLevelError, QString::fromLatin1(e.what()));
        }
    }
    SetUxTrackerSink(nullptr);
    delete managerConnection;
    managerConnection = nullptr;
}

void BeginSendToUxTracker(const char* text)
{
    TRACE_SCOPE(ModuleManagerC, TraceLevelRoutine);
    if (!managerConnection)
        return;
    std::string escaped;
    try {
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
    QPointer<QNetworkReply> reply = PostUpload(
        QStringLiteral("http://") + DefaultManagerHost() + QStringLiteral("/FeedbackHandler.ashx"),
        QByteArray::fromStdString(body));
    // The connection's reply handler deletes the reply once it has finished: watch both.
    bool finished = false;
    QObject::connect(reply, &QNetworkReply::finished, [&finished] { finished = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 20000) {
        if ((finished || !reply) && elapsed.elapsed() > 1999)
            break;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (reply)
        QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
}
