#include "manager/managerconnection.h"

#include "core/common.h"
#include "core/exception.h"
#include "core/isignalhandler.h"
#include "core/logging.h"
#include "manager/cryptoprocedures.h"
#include "manager/frames.h"
#include "manager/lowdelayconnections.h"
#include "manager/posting.h"
#include "manager/uploads.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QUuid>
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

// The signal element with the attribute ReportId='id' added at the end of its start tag (a '>'
// inside a quoted value does not end it); a text that is no element is left as it is.
std::string WithReportId(const std::string& signalText, const QString& id)
{
    if (signalText.empty() || signalText[0] != '<')
        return signalText;
    char quote = 0;
    for (size_t at = 1; at < signalText.size(); ++at) {
        const char c = signalText[at];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            size_t end = at;
            while (end > 1 && (signalText[end - 1] == '/' || signalText[end - 1] == ' '))
                --end;
            return signalText.substr(0, end) + " ReportId='" + id.toStdString() + "'" + signalText.substr(end);
        }
    }
    return signalText;
}

// An HTTP status with which the test manager (or what stands before it) has taken the report or
// refuses it as such: 2xx, or 4xx except 408 (request time-out) and 429 (too many requests),
// which ask to try again later, as 5xx (a gateway whose manager is away) and 1xx/3xx do.
bool AcknowledgesReport(int status)
{
    return (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 408 && status != 429);
}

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
    incomingBytes = 0;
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

// Posts the reports that wait, oldest first. While the test manager cannot be reached, only the
// oldest goes, alone, as a probe; its answer lets the rest follow.
// A report is meant for the manager it was first posted to: should the host change, what that
// manager may already hold is not handed to another.
void ManagerConnection::PostOutgoingSignals()
{
    RecordDroppedReports(TimeSinceStartMs(), false);
    const int forOtherHost = outgoingSignals.DropForOtherHost(host);
    if (forOtherHost > 0)
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                      QStringLiteral("%1 reports for another test manager host dropped; now reporting to %2")
                          .arg(forOtherHost)
                          .arg(host));
    PostWaitingReports();
}

// Tops the reports in flight up to the cap, oldest first (with onlyId, that report alone).
void ManagerConnection::PostWaitingReports(quint64 onlyId)
{
    for (const PendingReport& report : outgoingSignals.TakeToPost(host, onlyId))
        Post(report.frame, false, report.id);
}

void ManagerConnection::RecordDroppedReports(double now, bool evenIfRecent)
{
    const QString record = outgoingSignals.DropRecordDue(now, evenIfRecent, maxQueuedReports.load());
    if (!record.isEmpty())
        TRACE_MESSAGE(ModuleManagerC, TraceLevelError, record);
}

void ManagerConnection::SendSignalToServer(const std::string& signalText, bool encrypt, bool queue)
{
    TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                  QStringLiteral("sending signal to server: ") + TracedSignalText(MaskPassword(signalText)));
    const std::string report = WithReportId(signalText, QUuid::createUuid().toString(QUuid::WithoutBraces));
    const quint64 id = outgoingSignals.Add(BuildRequestFrame(report, encrypt), maxQueuedReports.load());
    if (!queue)
        PostWaitingReports(id);
}

void ManagerConnection::SendPing(const std::string& signalText)
{
    TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                  QStringLiteral("sending signal to server: ") + TracedSignalText(MaskPassword(signalText)));
    Post(BuildRequestFrame(signalText, true), true, 0);
    ++pingsInProgress;
}

QNetworkReply* ManagerConnection::SendSignalToServerInternal(const QByteArray& frame)
{
    return Post(frame, false, 0);
}

// Posts one frame to the agent manager, reads its reply as it arrives, so that a body beyond the
// cap is refused before it is held whole, and gives the request its deadline.
QNetworkReply* ManagerConnection::Post(const QByteArray& frame, bool ping, quint64 reportId)
{
    QNetworkRequest request =
        OctetStreamRequest(QStringLiteral("http://") + host + QLatin1String(agentManagerRelativeUrl));
    // The HTTP client takes high-priority requests first from what waits for a connection.
    if (ping)
        request.setPriority(QNetworkRequest::HighPriority);
    QNetworkReply* reply = networkAccessManager->post(request, frame);
    reply->setProperty(itIsAgentManager_propertyName, true);
    ++requestsInProgress;
    Request& state = requests[reply];
    state.ping = ping;
    state.reportId = reportId;
    state.postedAtMs = TimeSinceStartMs();
    state.postedAt = QDateTime::currentDateTime();
    BoundReadAhead(reply);
    connect(reply, &QIODevice::readyRead, this, [this, reply] { OnReplyData(reply); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        reply->setReadBufferSize(ReplyReadAheadBytes);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxReplyBytes && reply->isRunning())
            Refuse(reply, false);
    });
    ArmDeadline(reply, requestTimeoutMs, [this, reply] {
        auto abandoned = requests.find(reply);
        if (abandoned != requests.end())
            abandoned->abandonedAfterDeadline = true;
    });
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

void ManagerConnection::Refuse(QNetworkReply* reply, bool overBudget)
{
    auto state = requests.find(reply);
    if (state != requests.end()) {
        state->refusedAsTooLarge = !overBudget;
        state->refusedOverBudget = overBudget;
    }
    reply->abort();
}

qint64 ManagerConnection::HeldReplyBytes() const
{
    return inFlightBodyBytes + incomingBytes.load();
}

void ManagerConnection::OnReplyData(QNetworkReply* reply)
{
    auto state = requests.find(reply);
    if (state == requests.end() || !reply->isRunning())
        return;
    const qint64 available = reply->bytesAvailable();
    if (state->body.size() + available > MaxReplyBytes) {
        Refuse(reply, false);
        return;
    }
    if (HeldReplyBytes() + available > MaxReplyBytes) {
        Refuse(reply, true);
        return;
    }
    const QByteArray data = reply->read(available);
    state->body.append(data);
    inFlightBodyBytes += data.size();
}

void ManagerConnection::OnNetworkReplyFinished(QNetworkReply* reply)
{
    try {
        auto found = requests.find(reply);
        if (found != requests.end()) {
            Request state = *found;
            requests.erase(found);
            inFlightBodyBytes -= state.body.size();
            if (requestsInProgress.fetch_sub(1) <= 0)
                requestsInProgress = 0;
            if (state.ping)
                pingsInProgress = std::max(0, pingsInProgress - 1);
            KeepConnectionsLowDelay();
            QByteArray& body = state.body;
            if (reply->isReadable() && !state.refusedAsTooLarge && !state.refusedOverBudget) {
                const qint64 room = std::max<qint64>(0, MaxReplyBytes - HeldReplyBytes());
                body += reply->read(std::min(MaxReplyBytes - body.size(), room) + 1);
                if (body.size() > MaxReplyBytes)
                    state.refusedAsTooLarge = true;
                else if (body.size() > room)
                    state.refusedOverBudget = true;
            }
            // Without an HTTP status (refused connection, network error, abandoned before the
            // status line) the test manager may not have the request; with one, the status says
            // whether it has taken a report.
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const bool answered = status.isValid();
            const bool reached = answered && AcknowledgesReport(status.toInt());
            if (state.reportId != 0) {
                if (reached)
                    outgoingSignals.Acknowledge(state.reportId);
                else
                    outgoingSignals.Keep(state.reportId);
                if (reached && status.toInt() >= 400)
                    TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                                  QStringLiteral("report refused by the test manager: HTTP status %1 %2; not sent again")
                                      .arg(status.toInt())
                                      .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
            }
            RequestOutcome outcome;
            outcome.answered = answered;
            outcome.httpStatus = status.toInt();
            outcome.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            outcome.refusedAsTooLarge = state.refusedAsTooLarge;
            outcome.refusedOverBudget = state.refusedOverBudget;
            outcome.abandonedAfterDeadline = state.abandonedAfterDeadline;
            outcome.error = reply->error();
            outcome.errorString = reply->errorString();
            outcome.postedAt = state.postedAt;
            linkStatus.NoteOutcome(outcome, requestTimeoutMs, MaxReplyBytes);
            const bool probing = outgoingSignals.ProbeMode();
            if (reached && probing) {
                outgoingSignals.SetProbeMode(false);
                TRACE_MESSAGE(ModuleManagerC, TraceLevelNotable,
                              QStringLiteral("test manager answers again; %1 reports waiting").arg(PendingReportCount()));
            }
            if (reached && state.reportId != 0) {
                // The answered report's place goes to the next one at once: waiting for the
                // tick would hold the reports to the cap per second, fewer than a thousand
                // streams make.
                PostWaitingReports();
            } else if (!reached && !probing) {
                outgoingSignals.SetProbeMode(true);
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("test manager not reached: %1; %2 reports kept to send again")
                                  .arg(reply->errorString())
                                  .arg(PendingReportCount()));
            }
            if (state.refusedAsTooLarge) {
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("reply from the test manager refused: longer than %1 bytes")
                                  .arg(MaxReplyBytes));
            } else if (state.refusedOverBudget) {
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("reply from the test manager refused: the replies held would pass %1 bytes")
                                  .arg(MaxReplyBytes));
            } else if (state.abandonedAfterDeadline) {
                TRACE_MESSAGE(ModuleManagerC, TraceLevelError,
                              QStringLiteral("request to the test manager abandoned: not finished within %1 ms "
                                             "(%2 bytes of its reply received)")
                                  .arg(requestTimeoutMs)
                                  .arg(body.size()));
            } else if (!body.isEmpty()) {
                std::lock_guard<std::mutex> lock(incomingLock);
                incomingResponses.append(body);
                incomingBytes += body.size();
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
            outgoingSignals.SetProbeMode(false);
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
        linkStatus.NoteLoginAccepted();
        return;
    }
    if (name == QLatin1String("badLogin")) {
        pingDelayMonitor.OnStopped();
        minimalGuiStatusText = attributes.value(QLatin1String("MinimalGuiStatus")).toString();
        linkStatus.NoteLoginRefused(minimalGuiStatusText);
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

LinkFacts ManagerConnection::Facts() const
{
    LinkFacts facts;
    facts.enabled = enabled;
    facts.runId = GetCurrentRunId();
    facts.noAuthenticationInfo = noAuthenticationInfo;
    facts.nowMs = TimeSinceStartMs();
    facts.lastPingRequestMs = lastPingRequestMs;
    facts.lastPingResponseMs = lastPingResponseMs;
    facts.pingPeriodMs = pingPeriodMs;
    facts.host = host;
    facts.minimalGuiStatusText = minimalGuiStatusText;
    facts.noAnswerNoticeMs = noAnswerNoticeMs;
    for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
        if (it.key()->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            continue;
        if (facts.oldestUnansweredMs < 0 || it->postedAtMs < facts.oldestUnansweredMs) {
            facts.oldestUnansweredMs = it->postedAtMs;
            facts.oldestUnansweredAt = it->postedAt;
        }
    }
    return facts;
}

QString ManagerConnection::getStatus() const
{
    return linkStatus.Status(Facts());
}

QString ManagerConnection::MinimalGuiStatus() const
{
    return linkStatus.MinimalGuiStatus(Facts());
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
