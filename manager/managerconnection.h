#pragma once

#include "core/delaymonitor.h"
#include "manager/linkstatus.h"
#include "manager/reportqueue.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <atomic>
#include <mutex>
#include <string>

class ISignalHandler;
class QNetworkAccessManager;
class QNetworkReply;
class QXmlStreamReader;

// Value of a dash-separated parameter carried in a file name ("token", "host"), or empty.
QString GetParameterFromFileName(QString fileName, const QString& parameterName);

// The one connection to the test manager. Driven by the main window's 1 s tick on the GUI
// thread: it dispatches the signals of the replies that arrived, sends login or run pings, and
// posts the frames that other threads queued.
class ManagerConnection : public QObject
{
    Q_OBJECT
public:
    ManagerConnection();
    ~ManagerConnection() override;

    void OnTimer1S();

    // Sends one signal (its XML element) as a report: the element gains an attribute ReportId (a
    // UUID without braces) that stays the same however often the report is posted, so that a
    // manager can drop a copy; delivery is at least once. The report is kept until the test
    // manager acknowledges it: with a 2xx status, or with a 4xx other than 408 and 429 (it
    // refuses the report itself, which is then recorded and not sent again). No answer, a
    // network error, the deadline, 408, 429 or 5xx (a gateway whose manager is away) keep it to
    // be posted again. queue: only adds it for the next tick (any thread); otherwise it is posted
    // at once where the in-flight limit and probe mode let it go, else it waits its turn like a
    // queued one (GUI thread).
    void SendSignalToServer(const std::string& signalText, bool encrypt, bool queue);
    // Posts one frame to the agent manager outside the report queue: nothing is kept or sent
    // again; its reply is read and dispatched like any other. GUI thread.
    QNetworkReply* SendSignalToServerInternal(const QByteArray& frame);

    // Parses one response document and dispatches its signals; errors leave level-3 records.
    void HandleResponseFromServer(const std::string& payload);
    // Dispatches the element the reader stands on.
    void HandleResponseFromServer(QXmlStreamReader* reader, bool* handled);

    // Enters or replaces the handler of an element name. GUI thread.
    void RegisterSignalHandler(const QString& elementName, ISignalHandler* handler);
    // A handler that goes away removes its entry, unless another has taken the name over since.
    void UnregisterSignalHandler(const QString& elementName, ISignalHandler* handler);

    // Switches the link on or off and saves TestManager_DisableConnection as the negation.
    void setEnabled(bool enable);
    bool isEnabled() const { return enabled.load(); }

    // One line for the test manager tab. Before the first ping "connecting..."; then, while not
    // logged in, "connecting... to HOST" and what keeps it from logging in (refused connection,
    // no answer since when, refused login); logged in, "last ping response ..." followed by
    // what went wrong since, if anything did.
    QString getStatus() const;
    // The status label of minimal mode: the test manager's own text (minimalGuiStatusText),
    // except that once logged in and without a ping response for StalePingPeriods ping periods,
    // or before the manager has said anything, it tells what the link is doing: "HOST: what is
    // wrong" ("127.0.0.1:8080: connection refused since 09:41:07"), or the status line.
    QString MinimalGuiStatus() const;
    static constexpr int StalePingPeriods = LinkStatus::StalePingPeriods;
    // A request unanswered this long counts as "no answer" before its deadline ends it.
    int noAnswerNoticeMs = 5000;

    // The run id of the last pingResponse; empty while not logged in. Any thread.
    QString GetCurrentRunId() const;

    // The login ping's text (exposed for tests); throws when the stored password cannot be opened.
    std::string BuildLoginPing() const;
    std::string BuildRunPing() const;

    QNetworkAccessManager* networkAccessManager;
    QString authTokenForFileName;
    QString minimalGuiStatusText;
    QString host;

    // Every request, to the agent manager and the uploads alike, is abandoned when it has not
    // finished this long after it was posted, however slowly its bytes still trickle in, so
    // that one stuck reply cannot stop the pings for good.
    int requestTimeoutMs = 30000;
    // The bytes of reply bodies held at once, all together: those of the replies in flight and
    // those that wait for the next tick. A reply that would pass it is refused and its request
    // abandoned.
    static constexpr qint64 MaxReplyBytes = 16 * 1024 * 1024;
    // The reply bytes held now (see MaxReplyBytes). GUI thread.
    qint64 HeldReplyBytes() const;
    // Reports waiting for an answer beyond this many: the oldest waiting one is dropped.
    std::atomic<int> maxQueuedReports{10000};
    // At exit, how long the reports still waiting may take to reach the test manager.
    int exitGraceMs = 2000;

    // Reports waiting for an answer (queued, posted or to be posted again). Any thread.
    int PendingReportCount() const { return outgoingSignals.Count(); }
    // Reports dropped since start, because the queue was full or because they were first posted
    // to another host. Any thread.
    quint64 DroppedReportCount() const { return outgoingSignals.DroppedCount(); }
    // Posts the reports still waiting and processes events until all are answered or
    // exitGraceMs has passed; leaves a record of those that are given up. GUI thread; called
    // by DeinitializeManagerConnection.
    void SendPendingReportsBeforeExit();

public slots:
    void OnNetworkReplyFinished(QNetworkReply* reply);

private:
    // One request to the agent manager, from its post until its reply has finished.
    struct Request
    {
        bool ping = false;
        quint64 reportId = 0; // the report it carries; 0 for a ping
        double postedAtMs = 0; // time since start
        QDateTime postedAt;
        // The body as it arrives, read as it comes so that its size can be capped.
        QByteArray body;
        bool refusedAsTooLarge = false;
        bool refusedOverBudget = false;
        bool abandonedAfterDeadline = false;
    };

    void ProcessIncomingResponses();
    void SendPingIfDue();
    void PostOutgoingSignals();
    void ProcessResponseChunk(const QByteArray& body);
    void SetCurrentRunId(const QString& runId);
    void SendPing(const std::string& signalText);
    void PostWaitingReports(quint64 onlyId = 0);
    QNetworkReply* Post(const QByteArray& frame, bool ping, quint64 reportId);
    void RecordDroppedReports(double now, bool evenIfRecent);
    void OnReplyData(QNetworkReply* reply);
    void Refuse(QNetworkReply* reply, bool overBudget);
    void KeepConnectionsLowDelay();
    LinkFacts Facts() const;

    std::atomic<bool> enabled{false};
    std::atomic<int> requestsInProgress{0};
    // Pings whose replies have not finished (GUI thread). A ping waits for the one before it,
    // not for reports: while many streams report, some report is always in flight.
    int pingsInProgress = 0;
    double lastLowDelayMs = -1e9;
    bool noAuthenticationInfo = false;
    double pingPeriodMs = 60000;
    double lastPingRequestMs = 0;
    double lastPingResponseMs = 0;

    mutable std::mutex runIdLock;
    QString currentRunId;

    QMap<QString, ISignalHandler*> signalHandlers;

    std::mutex incomingLock;
    QList<QByteArray> incomingResponses;
    std::atomic<qint64> incomingBytes{0}; // of incomingResponses, changed under incomingLock
    qint64 inFlightBodyBytes = 0; // of the bodies in requests
    // Reports, each until the test manager has acknowledged it (any thread).
    ReportQueue outgoingSignals;

    // Requests to the agent manager whose replies have not finished. GUI thread only.
    QHash<QNetworkReply*, Request> requests;

    DelayMonitor pingDelayMonitor;

    LinkStatus linkStatus;
};

extern ManagerConnection* managerConnection;

void InitializeManagerConnection();
void DeinitializeManagerConnection();

// The default test manager host ("host:port"), chosen at build time.
QString DefaultManagerHost();

// The signal text as the trace shows it: a Password attribute's value is masked.
std::string MaskPassword(const std::string& signalText);

// Signal texts in the trace ("sending signal to server", "processing signal from server") keep
// this many bytes from their start and say how many were left out.
constexpr int MaxTracedSignalBytes = 1024;
QString TracedSignalText(const std::string& text);
